// Renders the sign-in dialog and the settings dialog's general and raw pages over a sample
// configuration to PNG files, to judge their looks by eye (run under xvfb-run):
//   tovalin_render_dialogs <out_dir> [--lang zh-CN]
// Writes login.png, login_error.png, settings_general.png, settings_raw.png, settings_im.png,
// settings_im_560.png, settings_im_1100.png, settings_im_off.png, settings_llm.png, settings_combo_list.png,
// settings_confirm_dialog.png, settings_add_profile.png, settings_add_profile_error.png,
// wechat_login_qr.png, wechat_login_scanned.png and wechat_login_failed.png (suffixed _<lang>).
#include <filesystem>
#include <fstream>

#include <QQuickItem>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/agent_thread.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/im_services.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/login_dialog.h"
#include "gui/widgets/wechat_login_dialog.h"
#include "support/account_env.h"
#include "support/fake_weixin_server.h"
#include "render_common.h"

// Drives the real dialog objects through a fixed series of states and saves a picture after each
// one. The sample configuration, token file and workspace are put in place first, because the
// objects built later are given that configuration. Each block then makes its own dialog on the
// one shared page and lets it go before the next block starts, while the agent thread, auth
// service and layer live through the whole run. The exit status is 2 for a bad command line and 1
// when the layer does not load or a picture cannot be saved.
Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

using namespace tovalin;
using namespace tovalin::gui;
using namespace tovalin::gui::render;

namespace {

// A gateway that did not start, to show the start-up error on the IM page.
class FailedGateway : public GatewayManager {
public:
    bool is_running() const override { return false; }
    std::optional<std::string> get_startup_error() const override {
        return "bind: Address already in use (127.0.0.1:8765)";
    }
    void refresh_channels_sync() override {}
};

}  // namespace

int main(int argc, char* argv[]) {
    prefer_dark_theme();
    QGuiApplication app(argc, argv);
    use_dark_material();
    // Needs the application object, because the arguments come from QGuiApplication::arguments()
    // and not from argv.
    const auto args = parse_render_args("tovalin_render_dialogs");
    if (!args) return 2;

    auto user = config::ConfigManager::minimal_user_config();
    user["app"]["language"] = "en-US";
    user["env"] = {{"TAVILY_API_KEY", "tvly-sample"}};
    user["im"]["wechat"] = {{"enabled", true}, {"token", "bot-token-sample"}};
    // The JSON library makes an object of a braced list only when each element is a pair led by a
    // string, so {"ou_1"} stays an array with one entry.
    user["im"]["feishu"] = {{"enabled", true}, {"app_id", "cli_a1b2c3"}, {"app_secret", "secret-sample"},
                            {"allowed_senders", {"ou_1"}}};
    // "active_profile" must name a key of "profiles". The second profile has a null key, so the
    // page shows both a full entry and a sparse one.
    user["llm"] = {{"active_profile", "work"},
                   {"profiles",
                    {{"work", {{"model", "openai/gpt-4o"}, {"api_key", "sk-sample"}, {"base_url", "https://api.example.com/v1"},
                               {"provider_prefix", "openai"}, {"context_window", 128000}, {"max_tokens", 8192},
                               {"temperature", 0.5}, {"timeout", 120}}},
                     {"home", {{"model", "ollama/qwen"}, {"api_key", nullptr}}}}}};
    // Declared before the objects that get a pointer to its configuration, so it is destroyed
    // after them.
    test::AccountEnv env("https://account.example.org", user);
    const auto data_dir = env.config().get_data_dir();
    // An ofstream does not create missing folders; without this the token file would silently not
    // be written.
    std::filesystem::create_directories(data_dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // AuthService is built.
    std::ofstream(data_dir / "auth_token.json")
        << R"({"token": "t", "token_type": "Bearer", "user_info": {"nickname": "Ann Lee", "email": "ann@example.org"}})";
    std::filesystem::create_directories(env.config().get_workspace_dir() / "notes");
    // 1536 bytes are 1.5 KiB, which gives the workspace a size other than zero.
    std::ofstream(env.config().get_workspace_dir() / "notes" / "a.txt") << std::string(1536, 'x');

    AgentThread loop;
    AuthService auth(&env.config());
    DialogLayerView layer(*args);
    if (!layer.ready()) return 1;
    auto& view = layer.view();
    auto* page = layer.page();
    const auto grab = [&](const std::string& name) { layer.grab(name); };

    {
        LoginDialog login(page, &auth, {}, loop.executor());
        login.show();
        grab("login");
        login.setAccount(QStringLiteral("ann@example.org"));
        login.login();  // no code: the error line
        grab("login_error");
        login.close();
    }
    {
        SettingsPanel panel(page, {}, {}, {}, nullptr, &auth, {}, {}, SettingsEnvironment{&env.config(), nullptr, {}});
        panel.show();
        grab("settings_general");
        panel._on_category_click(QStringLiteral("raw"));
        grab("settings_raw");
        install_im_services();
        // Set after install_im_services(), so this hook is the one in force when the IM page is
        // opened. Each call makes a new FailedGateway, which has no state to lose.
        im_services().get_gateway_manager = []() -> std::shared_ptr<GatewayManager> {
            return std::make_shared<FailedGateway>();
        };
        panel.set_wechat_session_expired(true);
        panel._on_category_click(QStringLiteral("im"));
        grab("settings_im");
        // The platform cards further down.
        for (const char* offset : {"560", "1100"}) {
            // When the page or its flickable is not found the scrolling is skipped, but the
            // picture is still taken at the current position.
            if (auto* page_item = view.rootObject()->findChild<QObject*>(QStringLiteral("settingsImPage"))) {
                if (auto* flickable = page_item->property("contentItem").value<QObject*>()) {
                    flickable->setProperty("contentY", QString::fromLatin1(offset).toInt());
                }
            }
            grab(std::string("settings_im_") + offset);
        }
        // Empties all the hooks, so the failed gateway is gone before the page is drawn with
        // everything switched off.
        im_services() = IMServices{};
        env.config().set("gateway.enabled", false, true);
        env.config().set("im.wechat.enabled", false, true);
        panel.set_wechat_session_expired(false);
        // The hooks and the configuration were changed while the page was open, so its content is
        // asked for again.
        panel._refresh_content();
        grab("settings_im_off");
        // Only the gateway is switched on again; WeChat stays off in this configuration for the
        // rest of the run.
        env.config().set("gateway.enabled", true, true);
        panel._on_category_click(QStringLiteral("llm"));
        grab("settings_llm");
        // The popups of the settings dialog: a combo box's list, a confirmation dialog.
        panel._on_category_click(QStringLiteral("general"));
        // Gives the general page time to be created, since the search below sees only items that
        // already exist.
        settle(300);
        for (auto* item : view.rootObject()->findChildren<QQuickItem*>()) {
            // The class name of a QML type carries a generated ending, so only its start can be
            // compared. There is no break: every visible match is told to open its list.
            if (QString::fromUtf8(item->metaObject()->className()).startsWith(QStringLiteral("PanelComboBox")) &&
                item->isVisible()) {
                if (auto* list = item->property("popup").value<QObject*>()) QMetaObject::invokeMethod(list, "open");
            }
        }
        grab("settings_combo_list");
        panel._show_delete_confirm_dialog(QStringLiteral("cache"));
        grab("settings_confirm_dialog");
        panel.cancelClearCache();
        panel._close_dialog();
    }
    {
        // The model menu's add entry: the form on a dialog that is never shown, then a failed check.
        SettingsPanel panel(page, {}, {}, {}, nullptr, &auth, {}, {}, SettingsEnvironment{&env.config(), nullptr, {}});
        panel._show_add_profile_dialog();
        grab("settings_add_profile");
        panel.submitAddProfile(QStringLiteral("fresh"), QStringLiteral("openai"), QStringLiteral("gpt-4o"),
                               QStringLiteral("k"), QStringLiteral("ftp://x"), {}, {});
        grab("settings_add_profile_error");
        panel.cancelAddProfile();
    }
    {
        // The QR login against the fake bot server: the code shown, then scanned.
        test::FakeWeixinServer server;
        // The first status reply is "wait" with 1500 ms given for it, the second is "scaned", and
        // later requests are held, so the dialog stays in the scanned state. The first picture
        // comes 700 ms after show(), and the second after 700 + 1500 + 700 = 2900 ms. Changing one
        // of these times means checking the others.
        server.enqueue(test::FakeWeixinServer::kGetQrcodeStatus, test::WeixinReply::json({{"status", "wait"}}, 200, std::chrono::milliseconds(1500)));
        server.enqueue(test::FakeWeixinServer::kGetQrcodeStatus, test::WeixinReply::json({{"status", "scaned"}}));
        server.route(test::FakeWeixinServer::kGetQrcodeStatus, [](const test::WeixinRequest&) { return test::WeixinReply::held(); });
        WechatLoginDialog::Options options;
        options.base_url = server.base_url();
        WechatLoginDialog dialog(page, {}, {}, false, loop.executor(), nullptr, options);
        dialog.show();
        grab("wechat_login_qr");
        settle(1500);
        grab("wechat_login_scanned");
        dialog.close();
    }
    {
        // Three failed fetches (the pauses cut short).
        test::FakeWeixinServer server;
        server.route(test::FakeWeixinServer::kGetBotQrcode,
                     [](const test::WeixinRequest&) { return test::WeixinReply::text("down for maintenance", 503); });
        WechatLoginDialog::Options options;
        options.base_url = server.base_url();
        // Returns at once in place of a real pause, so all the tries fit into the 700 ms that
        // grab() waits.
        options.sleep = [](double) -> boost::asio::awaitable<void> { co_return; };
        WechatLoginDialog dialog(page, {}, {}, true, loop.executor(), nullptr, options);
        dialog.show();
        grab("wechat_login_failed");
        dialog.close();
        // Runs the event loop once more after close(), while the dialog and the server still
        // exist.
        settle(100);
    }
    return layer.status();
}
