#include "gui/modules/instance_channel.h"

#include <thread>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QWindow>

#include "gui/modules/qt_boundary.h"
#include "utils/logger.h"

namespace tovalin::gui {

namespace {

auto channel_log() { return tovalin::get_logger("gui.instance_channel"); }

constexpr QByteArrayView kRequest = "raise\n";
constexpr QByteArrayView kAnswer = "ok\n";
// A request is one short line; a peer that sends more, or nothing for this long, is dropped.
constexpr qsizetype kMaxRequest = 16;
constexpr int kIdleMs = 5000;

QString native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const std::filesystem::path& socket_path) {
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only a run that ended can have left the socket: the instance lock is ours.
    QLocalServer::removeServer(native(socket_path));
    if (!server->listen(native(socket_path))) {
        channel_log()->warn("[instance] A second start cannot reach this window ({}): {}", socket_path.string(),
                            server->errorString().toStdString());
        delete server;
        return false;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::serve_pending);
    return true;
}

void InstanceChannel::serve_pending() {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(kIdleMs, peer, [peer]() { peer->abort(); });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer]() {
            // Peek first: a request is taken whole or not at all, and a long one is never buffered.
            const QByteArray seen = peer->peek(kMaxRequest);
            if (!seen.contains('\n')) {
                if (seen.size() >= kMaxRequest) peer->abort();
                return;
            }
            const QByteArray line = peer->read(seen.indexOf('\n') + 1);
            if (line != kRequest) {
                peer->abort();
                return;
            }
            channel_log()->info("[instance] A second start asked for this window: raising it");
            run_guarded("raise the window for a second start", [this]() {
                if (on_raise) on_raise();
            });
            peer->write(kAnswer.data(), kAnswer.size());
            peer->disconnectFromServer();
        });
    }
}

bool InstanceChannel::ask_to_raise(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    const auto left_ms = [deadline]() {
        return static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()));
    };
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(native(socket_path));
        if (socket.waitForConnected(left_ms())) {
            socket.write(kRequest.data(), kRequest.size());
            socket.flush();
            QByteArray answer;
            // The running program answers from its event loop, which may still be busy starting up.
            while (!answer.contains('\n') && answer.size() < kMaxRequest && left_ms() > 0 &&
                   socket.state() == QLocalSocket::ConnectedState) {
                if (socket.waitForReadyRead(left_ms())) answer += socket.read(kMaxRequest - answer.size());
            }
            answer += socket.read(kMaxRequest - answer.size());  // what came with the close
            if (answer == kAnswer) return true;
            if (answer.size() > 0 || left_ms() == 0) return false;
        }
        // Not listening yet (the program is still in its start-up sequence) or gone: try again shortly.
        if (left_ms() == 0) return false;
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(100), std::chrono::milliseconds(left_ms())));
    }
}

void bring_to_front(QWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized) window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    window.setVisible(true);
    window.raise();
    window.requestActivate();
}

}  // namespace tovalin::gui
