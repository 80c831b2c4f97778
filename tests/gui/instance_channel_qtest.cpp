// The door a second start knocks at: a real local socket in a temporary folder, the asking side run on a
// thread of its own (as the second process would block), the running side on this test's event loop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include <QLocalSocket>
#include <QWindow>
#include <QtTest/QtTest>

#include "gui/modules/instance_channel.h"
#include "support/gui_test_main.h"
#include "support/temp_home.h"

using namespace tovalin;
using namespace tovalin::gui;
using namespace std::chrono_literals;

namespace {

// Runs the second start's question on a thread while this thread's event loop answers it.
bool ask_while_serving(const std::filesystem::path& door, std::chrono::milliseconds timeout = InstanceChannel::kAskTimeout) {
    auto asked = std::async(std::launch::async, [door, timeout]() { return InstanceChannel::ask_to_raise(door, timeout); });
    while (asked.wait_for(0ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return asked.get();
}

// A socket file as a run that was killed leaves it: bound, never unlinked, nobody listening.
void leave_stale_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    QVERIFY(std::filesystem::exists(path));
}

}  // namespace

class InstanceChannelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSecondStartBringsTheMinimisedWindowBack() {
        test::ScopedHome dir;
        const auto door = dir.path() / "tovalin_r.sock";
        leave_stale_socket(door);  // the run before this one was killed

        QWindow window;
        window.resize(300, 200);
        window.showMinimized();
        InstanceChannel channel;
        QVERIFY(channel.listen(door));
        int raised = 0;
        channel.on_raise = [&]() {
            ++raised;
            bring_to_front(window);
        };
        // Reachable by its owner only.
        struct stat st {};
        QCOMPARE(::stat(door.c_str(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 077, 0u);

        QVERIFY(ask_while_serving(door));
        QCOMPARE(raised, 1);
        QVERIFY(window.isVisible());
        QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
        // And again: the door stays open for every later start.
        QVERIFY(ask_while_serving(door));
        QCOMPARE(raised, 2);
    }

    void aStartThatAsksBeforeTheDoorOpensIsAnsweredOnceItIs() {
        test::ScopedHome dir;
        const auto door = dir.path() / "tovalin_r.sock";
        auto asked = std::async(std::launch::async, [door]() { return InstanceChannel::ask_to_raise(door); });
        // The running program is still in its start-up sequence: nothing listens yet.
        QCOMPARE(asked.wait_for(0ms), std::future_status::timeout);
        InstanceChannel channel;
        int raised = 0;
        channel.on_raise = [&]() { ++raised; };
        QVERIFY(channel.listen(door));
        while (asked.wait_for(0ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QVERIFY(asked.get());
        QCOMPARE(raised, 1);
    }

    void nobodyListeningIsNoAnswer() {
        test::ScopedHome dir;
        const auto door = dir.path() / "tovalin_r.sock";
        QVERIFY(!InstanceChannel::ask_to_raise(door, 300ms));  // no socket at all
        leave_stale_socket(door);
        QVERIFY(!InstanceChannel::ask_to_raise(door, 300ms));  // a socket nobody serves
    }

    void aPeerThatSendsAnythingElseIsDroppedAndRaisesNothing() {
        test::ScopedHome dir;
        const auto door = dir.path() / "tovalin_r.sock";
        InstanceChannel channel;
        int raised = 0;
        channel.on_raise = [&]() { ++raised; };
        QVERIFY(channel.listen(door));
        for (const QByteArray& request : {QByteArray("quit\n"), QByteArray(4096, 'x'), QByteArray("raise now\n")}) {
            QLocalSocket peer;
            peer.connectToServer(QString::fromStdString(door.string()));
            QVERIFY(peer.waitForConnected(5000));
            peer.write(request);
            QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, 10000);
            QCOMPARE(peer.readAll(), QByteArray());
        }
        QCOMPARE(raised, 0);
        QVERIFY(ask_while_serving(door));  // the door still serves the real question
        QCOMPARE(raised, 1);
    }

    void aPathTooLongForASocketLeavesTheProgramWithoutTheDoor() {
        test::ScopedHome dir;
        const auto deep = dir.path() / std::string(120, 'd');
        std::filesystem::create_directories(deep);
        InstanceChannel channel;
        QVERIFY(!channel.listen(deep / "tovalin_r.sock"));
    }
};

TOVALIN_GUI_TEST_MAIN(InstanceChannelTest)
#include "instance_channel_qtest.moc"
