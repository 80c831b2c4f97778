// One language per window: the whole window in English (its chat with a skill run, an error and the
// command hints, every settings page and the add-profile form, the skill market, the session dialogs)
// shows no Chinese text of its own. Everything the user typed and the model answered here is English,
// so any Han character on screen is the window's. The two translation files hold the same keys.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/controllers/message_controller.h"
#include "gui/controllers/window_parts.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/account_services.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/market_dialog.h"
#include "shared/chat/chat_manager.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"
#include "utils/file_io.h"
#include "utils/resources.h"
#include "utils/text.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

// A market with one installed skill (parameters and a dependency) and one in the catalogue only.
class EnglishMarket : public MarketService {
public:
    asio::awaitable<std::vector<skill::SkillManifest>> list_skills() override {
        skill::SkillManifest m;
        m.name = "pdf_tools";
        m.description = "Makes PDF files";
        m.parameters = ordered_json{{"type", "object"},
                                    {"properties", {{"path", {{"type", "string"}, {"description", "the input file"}}}}},
                                    {"required", {"path"}}};
        m.dependencies = {"reportlab"};
        co_return std::vector<skill::SkillManifest>{m};
    }
    asio::awaitable<std::vector<skill::RecallCandidate>> search(std::string, int) override {
        skill::RecallCandidate c;
        c.name = "web_search";
        c.description = "Searches the web";
        c.source = "remote";
        c.match_type = "remote";
        co_return std::vector<skill::RecallCandidate>{c};
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string) override { co_return std::nullopt; }
    asio::awaitable<std::optional<skill::Skill>> install_from_local(std::string) override { co_return std::nullopt; }
    asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string, bool) override { co_return std::nullopt; }
    asio::awaitable<bool> uninstall(std::string) override { co_return false; }
};

// A skill run told in English: a skill call with its inner steps, then the answer.
std::vector<test::ScriptStep> english_skill_run(const test::Scripts& scripts) {
    const auto& e = scripts.emit();
    std::vector<test::ScriptStep> s;
    s.push_back({e.run_started("make a pdf")});
    s.push_back({e.intent_recognized("agentic", "make a pdf")});
    s.push_back({e.plan_generated("PDF", agent::Json::array({agent::plan_step_map(1, "convert", "a pdf", "pdf", "convert", {})}))});
    s.push_back({e.step_started(1, "step_1_iter_1")});
    test::ScriptStep start{e.tool_call_start(1, "c1", "pdf", agent::Json{{"skill_name", "pdf"}, {"request", "report.md to PDF"}})};
    start.skill_steps_after = {{1, "read_file", "success", "strong", "read the report"},
                               {2, "python_repl", "success", "medium", "wrote report.pdf"}};
    s.push_back(start);
    s.push_back({e.tool_call_result(
        1, "c1", "pdf",
        R"({"ok": true, "skill_name": "pdf", "output": {"final_response": "report.pdf written", "execution_summary": {"turn_count": 2, "tool_calls": 3, "created_files": ["a.pdf", "b.pdf", "c.pdf", "d.pdf"]}}})")});
    s.push_back({e.step_finished(1, agent::StepStatus::CONTINUE)});
    s.push_back({e.step_started(2, "step_1_iter_2")});
    s.push_back({e.reflection_result("continue", "done", 1)});
    s.push_back({e.step_finished(2, agent::StepStatus::FINALIZE)});
    scripts.text(s, {"Your report is at report.pdf."});
    s.push_back({e.run_finished("Your report is at report.pdf.", agent::AgentFinishReason::FINAL_ANSWER,
                                agent::Json{{"total_tokens", 777}}, 5000)});
    return s;
}

// A text the window shows, and where.
struct Shown {
    QString text;
    QString where;
};

// Every text the window shows now: the text, placeholder, title and shown text of each visible item
// (popups included: they live in the window's overlay) and the tooltip attached to it.
std::vector<Shown> shown_texts(QQuickView& view) {
    std::vector<Shown> out;
    static const char* const kProperties[] = {"text", "placeholderText", "title", "displayText"};
    const auto read = [&](QObject* object, const QString& where) {
        for (const char* name : kProperties) {
            const QVariant value = object->property(name);
            if (value.typeId() == QMetaType::QString && !value.toString().isEmpty())
                out.push_back({value.toString(), where + "." + name});
        }
    };
    for (QQuickItem* item : all_items(view.contentItem())) {
        if (!item->isVisible()) continue;
        const QString where = QString::fromLatin1(item->metaObject()->className()) +
                              (item->objectName().isEmpty() ? QString() : "#" + item->objectName());
        read(item, where);
        for (QObject* child : item->children()) {
            if (!qobject_cast<QQuickItem*>(child) && QByteArray(child->metaObject()->className()).contains("ToolTipAttached"))
                read(child, where + ".ToolTip");
        }
    }
    return out;
}

// Han characters and the CJK punctuation that comes with them.
const QRegularExpression kChinese(QStringLiteral("[\\x{3000}-\\x{303F}\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));

// The texts in Chinese, but the languages' own names (the language box offers 简体中文 in every window).
QStringList chinese_texts(QQuickView& view) {
    std::set<QString> endonyms;
    for (const char* code : {"zh-CN", "zh-TW", "ja-JP", "ko-KR"}) endonyms.insert(qstr(t(std::string("settings_panel.languages.") + code)));
    QStringList found;
    for (const auto& s : shown_texts(view)) {
        if (endonyms.count(s.text) || !kChinese.match(s.text).hasMatch()) continue;
        found << s.where + ": " + s.text.left(120);
    }
    found.removeDuplicates();
    return found;
}

// What the visible drop-down boxes show, top to bottom.
QStringList combo_texts(QQuickView& view) {
    std::vector<std::pair<double, QString>> found;
    for (QQuickItem* item : all_items(view.contentItem())) {
        if (item->isVisible() && item->inherits("QQuickComboBox"))
            found.emplace_back(scene_rect(item).top(), item->property("displayText").toString());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    for (const auto& [top, text] : found) out << text;
    return out;
}

bool shows(QQuickView& view, const QRegularExpression& pattern) {
    for (const auto& s : shown_texts(view)) {
        if (pattern.match(s.text).hasMatch()) return true;
    }
    return false;
}

// Every leaf of a translation file: its dotted key and its text.
void leaves(const ordered_json& node, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const auto& [key, value] : node.items()) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (value.is_object()) leaves(value, path, out);
        else out[path] = value.is_string() ? value.get<std::string>() : value.dump();
    }
}

std::set<std::string> placeholders(const std::string& text) {
    std::set<std::string> names;
    static const QRegularExpression brace(QStringLiteral("\\{(\\w+)\\}"));
    for (auto it = brace.globalMatch(qstr(text)); it.hasNext();) names.insert(it.next().captured(1).toStdString());
    return names;
}

struct EnglishWindow {
    test::TestEnvironment env;
    std::shared_ptr<test::ScriptedAgent> agent = std::make_shared<test::ScriptedAgent>();
    std::unique_ptr<TovalinRGUIImproved> w;
    QQuickView view;

    EnglishWindow() {
        WindowServices services;
        services.config = &env.config();
        WindowPartsOptions parts;
        parts.workspace = env.root() / "workspace";
        parts.events.end_process = [](int) {};
        install_account_services(services, parts);
        install_window_parts(services, parts);
        w = env.window(agent, std::move(services));
        TovalinRGUIImproved::set_instance(w.get());
        add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1000, 700);
        w->setPageWidth(1000);
        w->setPageHeight(700);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        view.show();
    }
    ~EnglishWindow() {
        // The scene lets go of its items (and their textures) while its window is still there.
        view.setSource(QUrl());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        TovalinRGUIImproved::set_instance(nullptr);
    }

    bool run(std::vector<test::ScriptStep> script, const char* message) {
        agent->script = std::move(script);
        QSignalSpy ended(&w->message_controller(), &MessageController::replyEnded);
        w->setInputText(QString::fromUtf8(message));
        w->send();
        return ended.wait(10000);
    }
};

}  // namespace

class WindowLanguageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(set_language("en-US", false)); }

    void bothFilesHoldTheSameKeysWithTheSamePlaceholders() {
        std::map<std::string, std::string> en, zh;
        for (auto [locale, out] : {std::pair{"en_US", &en}, std::pair{"zh_CN", &zh}}) {
            std::string error;
            const auto text = utils::read_regular_file(utils::resources_dir() / "locales" / (std::string(locale) + ".json"), &error);
            QVERIFY2(text, error.c_str());
            const auto tree = utils::json_parse(*text);
            QVERIFY(tree && tree->is_object());
            leaves(*tree, "", *out);
        }
        QStringList differences;
        for (const auto& [key, text] : en) {
            const auto other = zh.find(key);
            if (other == zh.end()) differences << QString::fromStdString("only in en_US: " + key);
            else if (placeholders(text) != placeholders(other->second)) differences << QString::fromStdString("placeholders differ: " + key);
        }
        for (const auto& [key, text] : zh) {
            if (!en.count(key)) differences << QString::fromStdString("only in zh_CN: " + key);
            // A missing English text would fall back to this one: the English file has each.
        }
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join("\n")));
    }

    void theEnglishWindowShowsNoChineseOfItsOwn() {
        EnglishWindow win;
        QVERIFY(QTest::qWaitForWindowExposed(&win.view));
        test::Scripts scripts;

        // The chat: a skill run (its card, steps, statistics and the answer's footer), a failed run, the
        // Feishu command's answer, and the command hints.
        // While it streams (held before its end): the notices and the steps.
        auto run = english_skill_run(scripts);
        run.back().gated = true;
        const int held_at = static_cast<int>(run.size()) - 1;
        win.agent->script = std::move(run);
        QSignalSpy ended(&win.w->message_controller(), &MessageController::replyEnded);
        win.w->setInputText(QStringLiteral("make a pdf"));
        win.w->send();
        QTRY_VERIFY(win.agent->events_sent.load() == held_at && shows(win.view, QRegularExpression(QStringLiteral("^Step 2\\b"))));
        QStringList found = chinese_texts(win.view);
        QVERIFY2(found.isEmpty(), qPrintable("streaming:\n" + found.join("\n")));
        win.agent->release();
        QVERIFY(ended.wait(10000));
        QTRY_VERIFY(shows(win.view, QRegularExpression(QStringLiteral("\\(\\d+ steps?\\b"))));
        QVERIFY(win.run(scripts.run_error("the model is unreachable"), "again"));
        QTRY_VERIFY(shows(win.view, QRegularExpression(QStringLiteral("^Error: the model is unreachable"))));
        win.w->setInputText(QStringLiteral("/feishu status"));
        WindowParts::of(*win.w)->sendMessage();
        QTRY_VERIFY(shows(win.view, QRegularExpression(QStringLiteral("Feishu"))));
        win.w->setInputText(QStringLiteral("/"));
        WindowParts::of(*win.w)->inputChanged(QStringLiteral("/"));
        QTRY_VERIFY(shows(win.view, QRegularExpression(QStringLiteral("^/feishu"))));
        found = chinese_texts(win.view);
        QVERIFY2(found.isEmpty(), qPrintable("chat:\n" + found.join("\n")));
        win.w->setInputText(QString());
        WindowParts::of(*win.w)->inputChanged(QString());

        // Every settings page, then the add-profile form over the models page. The theme stored is
        // one the box does not offer: the box shows it, not an empty field.
        win.env.config().set("app.theme", "dark", true);
        win.w->_show_settings();
        SettingsPanel* panel = win.w->settings_panel();
        QVERIFY(panel && panel->open());
        QStringList boxes;
        QTRY_VERIFY((boxes = combo_texts(win.view)).size() == 2);
        QCOMPARE(boxes, (QStringList{QStringLiteral("English"), QStringLiteral("Dark")}));
        for (const auto& category : SettingsPanel::CATEGORY_ORDER()) {
            panel->_on_category_click(qstr(category));
            QTRY_VERIFY(shows(win.view, QRegularExpression("^" + QRegularExpression::escape(qstr(t("settings_panel.categories." + category))) + "$")));
            QTest::qWait(0);
            found = chinese_texts(win.view);
            QVERIFY2(found.isEmpty(), qPrintable(QString::fromStdString("settings " + category + ":\n") + found.join("\n")));
        }
        panel->_on_category_click(QStringLiteral("llm"));
        panel->_show_add_profile_dialog();
        QTRY_VERIFY(shows(win.view, QRegularExpression(QStringLiteral("^Enter a profile name$"))));
        found = chinese_texts(win.view);
        QVERIFY2(found.isEmpty(), qPrintable("add profile:\n" + found.join("\n")));
        panel->cancelAddProfile();
        panel->_close_dialog();

        // The session dialogs.
        ConversationController* conversations = WindowParts::of(*win.w)->conversations();
        QVERIFY(win.w->current_session_id);
        const std::string session = *win.w->current_session_id;
        for (const char* kind : {"rename", "delete"}) {
            if (std::string(kind) == "rename") conversations->on_rename_session(session);
            else conversations->on_delete_session(session);
            QTRY_VERIFY(shows(win.view, QRegularExpression(std::string(kind) == "rename" ? QStringLiteral("^Rename session$")
                                                                                      : QStringLiteral("^Delete session$"))));
            found = chinese_texts(win.view);
            QVERIFY2(found.isEmpty(), qPrintable(QString(kind) + ":\n" + found.join("\n")));
            conversations->closeDialog();
        }
    }

    // The market's texts, loaded over a scripted catalogue, its installed skill selected and then one
    // to install. (Its view is not made here: the folder dialog it holds leaves a texture of Qt's
    // image cache behind at the end of a test process, which the leak checker reports.)
    void theEnglishMarketShowsNoChinese() {
        test::TestEnvironment env;
        AgentThread loop;
        DialogPage page(nullptr);
        MarketFactory factory = []() -> asio::awaitable<std::shared_ptr<MarketService>> { co_return std::make_shared<EnglishMarket>(); };
        MarkketDialog market(&page, loop.executor(), factory);
        const auto texts = [&market]() {
            QStringList out;
            const QMetaObject* meta = market.metaObject();
            for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
                const QVariant value = meta->property(i).read(&market);
                if (value.typeId() == QMetaType::QString) out << value.toString();
                if (value.typeId() == QMetaType::QStringList) out << value.toStringList();
            }
            return out;
        };
        QSignalSpy settled(&market, &MarkketDialog::settled);
        market.show();
        QVERIFY(settled.wait(10000));
        QCOMPARE(market.statusText(), QStringLiteral("Loaded 2 skills"));
        for (int row = 0; row < 2; ++row) {
            market.selectRow(row);
            QCOMPARE(market.actionText(), row == 0 ? QStringLiteral("🗑️ Uninstall") : QStringLiteral("⬇️ Install"));
            const QStringList all = texts();
            QStringList chinese;
            for (const auto& text : all)
                if (kChinese.match(text).hasMatch()) chinese << text;
            QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join("\n")));
        }
        QCOMPARE(market.localImportText(), QStringLiteral("Import folder"));
        market.close();
    }
};

TOVALIN_GUI_TEST_MAIN(WindowLanguageTest)
#include "window_language_qtest.moc"
