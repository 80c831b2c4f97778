// The skill market dialog as a view-model: a scripted market on a real agent loop, scripted folder
// pickers, and the osascript picker against stand-in programs run as real child processes.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/modules/account_services.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/i18n/i18n.h"
#include "gui/widgets/market_dialog.h"
#include "gui/controllers/window_parts.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"
#include "support/temp_home.h"

using namespace tovalin;
using namespace tovalin::gui;
using skill::RecallCandidate;
using skill::SkillManifest;
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

// Builds an installed record as list_skills() returns it. Parameters default to nullopt, meaning
// no schema at all, which is a different input from a schema whose properties are empty;
// detailPaneTexts uses both.
SkillManifest local(std::string name, std::string description = "", std::optional<ordered_json> parameters = std::nullopt,
                    std::vector<std::string> dependencies = {}) {
    SkillManifest m;
    m.name = std::move(name);
    m.description = std::move(description);
    m.parameters = std::move(parameters);
    m.dependencies = std::move(dependencies);
    return m;
}

// Builds a catalogue entry as search() returns it. It carries no parameters or dependencies, so
// details of that kind can only come from a local() record.
RecallCandidate hit(std::string name, std::string description = "") {
    RecallCandidate c;
    c.name = std::move(name);
    c.description = std::move(description);
    c.source = "remote";
    c.match_type = "remote";
    return c;
}

// Answers from its tables and records every call; runs on the agent loop.
class ScriptedMarket : public MarketService {
public:
    // The tables below are plain members with no lock, yet the coroutines read them on the loop
    // thread. Change them only while no market call is running, for example after the dialog has
    // settled.
    std::vector<SkillManifest> installed;
    // A query without an entry answers with an empty list, not an error, so a test that sets no
    // hits behaves like a market with an empty catalogue.
    std::map<std::string, std::vector<RecallCandidate>> hits;  // by query
    // Three answers in one value: true gives a skill, false gives nullopt as a refusal, and
    // nullopt makes the call throw.
    std::optional<bool> install_answer = true;                 // nullopt: throws
    std::optional<bool> uninstall_answer = true;
    std::optional<bool> import_answer = true;
    // Written on the loop thread under mutex_; tests read it through recorded(), which takes the
    // same lock.
    std::vector<std::string> calls;
    // Atomic because the test thread polls it while the loop runs. It goes up after the call is
    // recorded, so once it reads n, the n-th search is already in calls.
    std::atomic<int> searches{0};

    asio::awaitable<std::vector<SkillManifest>> list_skills() override {
        record("list");
        co_return installed;
    }
    asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k) override {
        // The limit is part of the recorded text, which lets tests tell the two kinds of search
        // apart: the load shows up as "search::50" with an empty query, a typed search as
        // "search:pdf:20".
        record("search:" + query + ":" + std::to_string(k));
        ++searches;
        auto it = hits.find(query);
        co_return it == hits.end() ? std::vector<RecallCandidate>{} : it->second;
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string name) override {
        record("install:" + name);
        // The call is recorded before the answer is worked out, so an attempt that throws or is
        // refused still counts in recorded().
        co_return answer(install_answer, name);
    }
    asio::awaitable<std::optional<skill::Skill>> install_from_local(std::string path) override {
        record("local:" + path);
        co_return answer(import_answer, "imported_skill");
    }
    asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string url, bool replace) override {
        record("url:" + url + (replace ? ":replace" : ""));
        // The previous answer is forgotten first, so existing_skill() speaks only of the latest
        // address import and a later refusal for another reason is not taken for a replace
        // question.
        existing_answer.reset();
        // With installed_folder set and no leave to replace, the import returns nullopt and names
        // the skill in existing_answer. With replace true, the same address goes on to
        // import_answer.
        if (!replace && installed_folder) {
            existing_answer = installed_folder;
            co_return std::nullopt;
        }
        co_return answer(import_answer, "url_skill");
    }
    std::string last_error() const override { return reason; }
    std::optional<std::string> existing_skill() const override { return existing_answer; }
    std::string reason;                        // what last_error() answers
    std::optional<std::string> installed_folder;  // an address import of this skill needs a yes to replace it
    std::optional<std::string> existing_answer;
    asio::awaitable<bool> uninstall(std::string name) override {
        record("uninstall:" + name);
        // Throws a text of its own, different from the "boom" of answer(), so the status line
        // shows which call the error came from.
        if (!uninstall_answer) throw std::runtime_error("disk on fire");
        co_return *uninstall_answer;
    }
    // Returns a copy made under the lock, so the test can search and count it while the loop
    // thread goes on appending.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex_);
        return calls;
    }

private:
    std::mutex mutex_;
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
    }
    // Turns a scripted answer into a result: nullopt throws, false gives an empty optional, true
    // gives a skill with nothing but its name filled in. Called inside a coroutine, the throw
    // reaches whoever awaits that coroutine.
    static std::optional<skill::Skill> answer(std::optional<bool> a, const std::string& name) {
        if (!a) throw std::runtime_error("boom");
        if (!*a) return std::nullopt;
        skill::Skill s;
        s.name = name;
        return s;
    }
};

// Hands out the choices it is given, one per question.
class ScriptedPicker : public FolderPicker {
public:
    std::deque<FolderChoice> choices;
    int asked = 0;
    // Calls done before it returns, so an answer that starts no import has taken full effect by
    // the time importLocal() comes back. Once the queue is empty, it answers with a default
    // FolderChoice.
    void pick(QObject*, std::function<void(FolderChoice)> done) override {
        ++asked;
        FolderChoice c = choices.empty() ? FolderChoice{} : choices.front();
        if (!choices.empty()) choices.pop_front();
        done(c);
    }
};

// Reduces records to their raw names in list order, so one QCOMPARE checks content and order
// together.
QStringList names_of(const std::vector<SkillManifest>& records) {
    QStringList out;
    for (const auto& m : records) out << qstr(m.name);
    return out;
}

}  // namespace

// Each slot gets a fresh loop, page and market from init(), fills the market's tables, then builds
// the dialog with make_dialog() and usually loads it with open(). The dialog is not made in
// init(), because the tables and factory_fails have to be set first.
class MarketDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentThread> loop;
    // The dialog is given this as a raw pointer, so the page has to outlive it.
    std::unique_ptr<DialogPage> page;
    std::shared_ptr<ScriptedMarket> market;
    // Borrowed: the dialog owns the picker, so this pointer is good only while the dialog from the
    // last make_dialog() exists.
    ScriptedPicker* picker = nullptr;
    std::unique_ptr<MarkketDialog> dialog;
    // Read once, inside make_dialog(); setting it later has no effect on a dialog already built.
    bool factory_fails = false;

    void make_dialog() {
        auto scripted = std::make_unique<ScriptedPicker>();
        // The raw pointer is taken before ownership moves into the dialog, so that tests can still
        // queue choices and read the count.
        picker = scripted.get();
        // The factory captures copies of the shared pointer and the flag instead of this, so on
        // the loop thread it touches no member of the test object.
        auto m = market;
        const bool fails = factory_fails;
        // A lambda coroutine reads its captures from the lambda object itself, so that object has
        // to stay alive until the awaitable has finished. The throw also happens inside the
        // coroutine and is seen at the await, not at the call.
        MarketFactory factory = [m, fails]() -> asio::awaitable<std::shared_ptr<MarketService>> {
            if (fails) throw std::runtime_error("no database");
            co_return m;
        };
        dialog = std::make_unique<MarkketDialog>(page.get(), loop->executor(), factory, std::move(scripted));
    }
    // Shows the dialog and waits for its first load.
    void open() {
        QSignalSpy settled(dialog.get(), &MarkketDialog::settled);
        dialog->show();
        QVERIFY(settled.wait(5000));
    }
    // The spy exists before the action, but wait() counts only signals that arrive while it is
    // waiting. The action must therefore start work that finishes through the event loop; for a
    // change that is complete on return, such as clearing the filter, call the dialog directly.
    // Checks inside the action see the state before any result is back.
    void settle_after(const std::function<void()>& action) {
        QSignalSpy settled(dialog.get(), &MarkketDialog::settled);
        action();
        QVERIFY(settled.wait(5000));
    }
    // Index in the displayed list, which shrinks under a filter, so look a row up again after each
    // search. The match is on the raw name, and -1 means no such row.
    int row_of(const std::string& name) const {
        const auto& shown = dialog->displayed_skills();
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i].name == name) return static_cast<int>(i);
        return -1;
    }

private Q_SLOTS:
    void init() {
        loop = std::make_unique<AgentThread>();
        page = std::make_unique<DialogPage>(nullptr);
        market = std::make_shared<ScriptedMarket>();
        factory_fails = false;
    }
    // The dialog goes first, since it was built on the raw page pointer and the loop's executor.
    // Resetting them earlier would leave it with pointers to destroyed objects.
    void cleanup() {
        dialog.reset();
        loop.reset();
        page.reset();
        market.reset();
    }

    void loadMergesByRawNameAndSortsByCharacterCode() {
        const ordered_json params = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
        market->installed = {local("pdf_tools", "Local PDF", params, {"pypdf"}), local("zeta", "Last")};
        // The catalogue repeats the installed pdf_tools once under the same name and once in kebab
        // case, so the merge is tested against both spellings. The descriptions differ to show
        // which record wins.
        market->hits[""] = {hit("pdf_tools", "Catalogue PDF"), hit("pdf-tools", "Kebab twin"), hit("beta"),
                            hit("Alpha"), hit("äpfel"), hit("_under")};
        make_dialog();
        // The tester watches the model from here on and reports broken model signals as test
        // failures, through the load, the search and the selections below. It is local to this
        // slot, so it is gone before cleanup() destroys the model.
        QAbstractItemModelTester tester(const_cast<MarketSkillListModel*>(&dialog->list()),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!dialog->open());
        open();
        QVERIFY(dialog->open());
        QCOMPARE(page->marketDialog(), dialog.get());
        // Capitals before "_" before lower case before non-ASCII; the catalogue's kebab-case spelling of
        // an installed snake-case skill is the same skill: one row.
        QCOMPARE(names_of(dialog->all_skills()), (QStringList{"Alpha", "_under", "beta", "pdf_tools", "zeta", "äpfel"}));
        QCOMPARE(names_of(dialog->displayed_skills()), names_of(dialog->all_skills()));
        // Two local records and six hits make eight; the repeated pdf_tools and its twin pdf-tools
        // fall away, which leaves six.
        QCOMPARE(dialog->statusText(), QStringLiteral("Loaded 6 skills"));
        QCOMPARE(dialog->selected_name().value_or(""), std::string("Alpha"));
        // A load is exactly two calls in this order: the installed list, then a search with an
        // empty query and a limit of 50.
        QCOMPARE(market->recorded(), (std::vector<std::string>{"list", "search::50"}));

        // The installed skill shows the local record and the mark.
        const auto& rows = dialog->list().rows();
        // In the sorted list Alpha is 0, _under 1, beta 2 and pdf_tools 3. The index is used again
        // below, once the filter is cleared and the full list is back.
        const int pdf = row_of("pdf_tools");
        QCOMPARE(rows[pdf].description, QStringLiteral("Local PDF"));
        QVERIFY(rows[pdf].installed);
        QCOMPARE(row_of("pdf-tools"), -1);
        // A search answers in the catalogue's spelling: still the installed row.
        market->hits["pdf"] = {hit("pdf-tools", "Kebab twin")};
        settle_after([&] { dialog->setFilterText("pdf"); });
        QCOMPARE(names_of(dialog->displayed_skills()), QStringList{"pdf_tools"});
        QVERIFY(dialog->list().rows()[0].installed);
        // Clearing needs no settle_after: the full list is back when the call returns, so index 3
        // is pdf_tools again and Alpha in row 0 is still selected.
        dialog->setFilterText("");
        // The row shows the kebab-case spelling, while the record keeps its raw name pdf_tools,
        // which row_of() and the names above compare.
        QCOMPARE(rows[pdf].display_name, QStringLiteral("pdf-tools"));
        QVERIFY(rows[0].selected);
        dialog->selectRow(pdf);
        QVERIFY(!dialog->list().rows()[0].selected);
        QVERIFY(dialog->list().rows()[pdf].selected);
        QCOMPARE(dialog->parameterRows().size(), 1);
        QCOMPARE(dialog->dependencyRows(), QStringList{QStringLiteral("• pypdf")});
    }

    void descriptionsAreCutAtFiftyCodePoints() {
        // Each of these characters takes three bytes in UTF-8, so the text is 150 bytes but 50
        // code points. A cut counted in bytes would shorten it, and the second case expects it
        // whole.
        const std::string fifty_cjk = [] {
            std::string s;
            for (int i = 0; i < 50; ++i) s += "技";
            return s;
        }();
        struct Case {
            std::string text;
            QString shown;
        };
        const Case cases[] = {
            {"", ""},
            {fifty_cjk, qstr(fifty_cjk)},
            {fifty_cjk + "能", qstr(fifty_cjk + "...")},
            {std::string(51, 'a'), QString(50, 'a') + "..."},
        };
        for (const auto& c : cases) QCOMPARE(MarkketDialog::row_description(c.text), c.shown);
    }

    void detailPaneTexts() {
        // ordered_json keeps the order of insertion, so the rows must come out as path, mode,
        // depth. A plain json object would sort the keys and put depth first.
        const ordered_json params = {{"type", "object"},
                                     {"properties",
                                      {{"path", {{"type", "string"}, {"description", "Where to look"}}},
                                       {"mode", ordered_json::object()},
                                       {"depth", {{"type", "integer"}, {"description", ""}}}}}};
        const ordered_json empty_params = {{"type", "object"}, {"properties", ordered_json::object()}, {"required", ordered_json::array()}};
        market->installed = {local("alpha", "", params, {"requests", "lxml"}), local("beta", "Has none", empty_params)};
        market->hits[""] = {hit("gamma", "Remote one")};
        make_dialog();
        // Before the first load, the pane holds an invitation and a disabled Install button. This
        // differs from the empty pane after a search without results, where the name is blank.
        QCOMPARE(dialog->detailName(), QStringLiteral("Select a skill"));
        QCOMPARE(dialog->detailDescription(), QStringLiteral("Click on a skill from the list to view details"));
        QCOMPARE(dialog->actionText(), QStringLiteral("Install"));
        QVERIFY(!dialog->actionEnabled());
        open();

        QCOMPARE(dialog->detailName(), QStringLiteral("alpha"));
        QCOMPARE(dialog->detailDescription(), QStringLiteral("No description available"));
        const auto rows = dialog->parameterRows();
        QCOMPARE(rows.size(), 3);
        // Reads one field of a row as text. A key that is missing also reads as an empty string,
        // so an empty result does not show whether the key was there.
        auto row = [&](int i, const char* key) { return rows[i].toMap()[QString::fromLatin1(key)].toString(); };
        QCOMPARE(row(0, "name"), QStringLiteral("• path:"));
        QCOMPARE(row(0, "type"), QStringLiteral(" string"));
        QCOMPARE(row(0, "description"), QStringLiteral(" - Where to look"));
        // The mode property is an empty object, so its type falls back to "unknown".
        QCOMPARE(row(1, "type"), QStringLiteral(" unknown"));
        // The description of depth is present but empty, and the " - " separator is left out with
        // it.
        QCOMPARE(row(2, "description"), QString());
        // Rows and placeholder exclude each other: the placeholder is empty as long as there is a
        // row to show.
        QCOMPARE(dialog->parametersPlaceholder(), QString());
        QCOMPARE(dialog->dependencyRows(), (QStringList{"• requests", "• lxml"}));
        QCOMPARE(dialog->dependenciesPlaceholder(), QString());
        QCOMPARE(dialog->actionText(), QStringLiteral("🗑️ Uninstall"));
        QCOMPARE(dialog->actionKind(), QStringLiteral("uninstall"));

        dialog->selectRow(row_of("beta"));
        // A schema with no properties reads the same as gamma below, which has no schema at all.
        QCOMPARE(dialog->parametersPlaceholder(), QStringLiteral("No parameters required"));
        QVERIFY(dialog->parameterRows().isEmpty());
        QCOMPARE(dialog->dependenciesPlaceholder(), QStringLiteral("No dependencies"));

        dialog->selectRow(row_of("gamma"));
        QCOMPARE(dialog->detailDescription(), QStringLiteral("Remote one"));
        QCOMPARE(dialog->parametersPlaceholder(), QStringLiteral("No parameters required"));
        QCOMPARE(dialog->actionText(), QStringLiteral("⬇️ Install"));
        QCOMPARE(dialog->actionKind(), QStringLiteral("install"));
        QVERIFY(dialog->actionEnabled());
    }

    void installOutcomes() {
        market->installed = {local("alpha", "A")};
        market->hits[""] = {hit("web-search", "Search")};
        make_dialog();
        open();
        dialog->selectRow(row_of("web-search"));

        // A refusal with an empty last_error() gives the bare message; the next attempt sets a
        // reason, which is added after a colon.
        market->install_answer = false;
        settle_after([&] {
            dialog->act();
            QCOMPARE(dialog->statusText(), QStringLiteral("Installing web-search..."));
            QCOMPARE(dialog->actionText(), QStringLiteral("⏳ Installing..."));
            QCOMPARE(dialog->actionKind(), QStringLiteral("busy"));
            QVERIFY(!dialog->actionEnabled());
            // Were this press not ignored, the count of install calls at the end of the test would
            // be higher than 4.
            dialog->act();  // a second press while busy does nothing
        });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Failed to install web-search"));
        QCOMPARE(dialog->actionText(), QStringLiteral("⬇️ Install"));
        // With the market's reason, the user learns why.
        market->reason = "the catalogue has no download address for 'web-search'";
        settle_after([&] { dialog->act(); });
        QCOMPARE(dialog->statusText(),
                 QStringLiteral("✗ Failed to install web-search: the catalogue has no download address for 'web-search'"));
        market->reason.clear();

        market->install_answer = std::nullopt;
        settle_after([&] { dialog->act(); });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Error: boom"));
        // After an error the button is enabled again, which the next attempt depends on.
        QVERIFY(dialog->actionEnabled());

        // Success reloads: the first record is selected and every record shown, search text or not.
        market->install_answer = true;
        market->hits["web"] = {hit("web-search", "Search")};
        settle_after([&] { dialog->setFilterText("web"); });
        QCOMPARE(names_of(dialog->displayed_skills()), QStringList{"web-search"});
        dialog->selectRow(0);
        // The scripted install does not change the installed table, so the test adds the new
        // record before the reload reads it.
        market->installed.push_back(local("web-search", "Search, installed"));
        settle_after([&] { dialog->act(); });
        QCOMPARE(dialog->statusText(), QStringLiteral("Loaded 2 skills"));
        QCOMPARE(dialog->selected_name().value_or(""), std::string("alpha"));
        QCOMPARE(names_of(dialog->displayed_skills()), (QStringList{"alpha", "web-search"}));
        // The search text stays in the field although the list is no longer filtered by it.
        QCOMPARE(dialog->filterText(), QStringLiteral("web"));
        QVERIFY(dialog->installed_names().count("web-search"));
        const auto calls = market->recorded();
        // One call for each attempt: refused, refused with a reason, thrown, succeeded.
        QCOMPARE(std::count(calls.begin(), calls.end(), std::string("install:web-search")), 4);
    }

    void uninstallKeepsTheRecord() {
        market->installed = {local("alpha", "A")};
        make_dialog();
        open();
        market->uninstall_answer = false;
        // After the load the first record, alpha, is selected, and it is installed, so act() means
        // uninstall here.
        settle_after([&] { dialog->act(); });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Failed to uninstall alpha"));
        QCOMPARE(dialog->actionText(), QStringLiteral("🗑️ Uninstall"));

        market->uninstall_answer = std::nullopt;
        settle_after([&] { dialog->act(); });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Error: disk on fire"));

        market->uninstall_answer = true;
        settle_after([&] {
            dialog->act();
            QCOMPARE(dialog->actionText(), QStringLiteral("⏳ Uninstalling..."));
        });
        // The status stays on the uninstall message because no reload follows. The market's table
        // still holds alpha, so a reload would have marked the row as installed again.
        QCOMPARE(dialog->statusText(), QStringLiteral("✓ alpha uninstalled successfully"));
        QCOMPARE(names_of(dialog->displayed_skills()), QStringList{"alpha"});
        QVERIFY(!dialog->list().rows()[0].installed);
        QVERIFY(dialog->list().rows()[0].selected);
        QCOMPARE(dialog->actionText(), QStringLiteral("⬇️ Install"));
    }

    void staleSearchResultsAreDropped() {
        market->installed = {local("pdf_tools", "Local PDF")};
        market->hits[""] = {hit("alpha"), hit("beta")};
        market->hits["p"] = {hit("p-one"), hit("p-two"), hit("p-three")};
        market->hits["pd"] = {hit("pdf_tools", "remote text")};
        make_dialog();
        open();

        // "p" answers while the field holds "pd": only the answer to "pd" reaches the list.
        QSignalSpy resets(&dialog->list(), &QAbstractItemModel::modelReset);
        // Both texts are set before control returns to the event loop, so the answer to "p" is out
        // of date before it can be delivered.
        settle_after([&] {
            dialog->setFilterText("p");
            dialog->setFilterText("pd");
        });
        // One search from the load plus "p" and "pd" make three: the request for "p" does reach
        // the market, and it is its answer that gets dropped.
        QTRY_COMPARE(market->searches.load(), 3);
        QCOMPARE(names_of(dialog->displayed_skills()), QStringList{"pdf_tools"});
        QCOMPARE(dialog->displayed_skills()[0].description, std::string("Local PDF"));  // the loaded record
        QCOMPARE(dialog->statusText(), QStringLiteral("Found 1 skill"));
        // Showing the three hits for "p" even briefly would have cost a second reset.
        QCOMPARE(resets.count(), 1);
        QCOMPARE(dialog->selected_name().value_or(""), std::string("alpha"));  // a search keeps the selection

        // Cleared while a search runs: the full list at once, no request, and the late answer dropped.
        market->hits["pdf"] = {hit("late")};
        dialog->setFilterText("pdf");
        // Blank text counts as empty, so the full list is back when the call returns.
        dialog->setFilterText("  ");
        QCOMPARE(names_of(dialog->displayed_skills()), (QStringList{"alpha", "beta", "pdf_tools"}));
        // Waits until the market has taken up the "pdf" search, then leaves the event loop 50 ms
        // in which a late answer could arrive. Without the pause, the check below could pass
        // before the answer had its chance.
        QTRY_COMPARE(market->searches.load(), 4);
        QTest::qWait(50);
        QCOMPARE(names_of(dialog->displayed_skills()), (QStringList{"alpha", "beta", "pdf_tools"}));
        const auto calls = market->recorded();
        // The last recorded call is still the one for "pdf", so clearing the field sent no
        // request.
        QCOMPARE(calls.back(), std::string("search:pdf:20"));
    }

    void withoutACatalogueSearchesFindNothing() {
        market->installed = {local("alpha")};
        make_dialog();
        open();
        QCOMPARE(names_of(dialog->all_skills()), QStringList{"alpha"});
        // The installed alpha would match this text, but the result comes from the market's search
        // alone, and that has no entry for "alp".
        settle_after([&] { dialog->setFilterText("alp"); });
        QCOMPARE(dialog->statusText(), QStringLiteral("Found 0 skills"));
        QVERIFY(dialog->displayed_skills().empty());
    }

    // A search that finds nothing shows no skill beside the empty list (none can be installed from
    // there); cleared, the list and its first skill are back. The arrows' selection stays in the list.
    void nothingFoundEmptiesTheDetailPane() {
        market->installed = {local("alpha", "First"), local("beta", "Second")};
        market->hits[""] = {hit("gamma", "Third")};
        market->hits["zzz"] = {};
        make_dialog();
        open();
        QCOMPARE(dialog->detailName(), QStringLiteral("alpha"));
        // Steps are clamped to the list of three: from 0 by 1 gives 1, from 1 by 5 stops at 2,
        // back by 1 gives 1, and back by 9 stops at 0.
        QCOMPARE(dialog->selectNext(1), 1);
        QCOMPARE(dialog->detailName(), QStringLiteral("beta"));
        QCOMPARE(dialog->selectNext(5), 2);
        QCOMPARE(dialog->selectNext(-1), 1);
        QCOMPARE(dialog->selectNext(-9), 0);
        QVERIFY(dialog->hasDetail());
        QVERIFY(dialog->actionEnabled());

        settle_after([&] { dialog->setFilterText("zzz"); });
        QVERIFY(dialog->displayed_skills().empty());
        QVERIFY(!dialog->hasDetail());
        QCOMPARE(dialog->detailName(), QString());
        QCOMPARE(dialog->detailDescription(), QString());
        QVERIFY(dialog->parameterRows().isEmpty() && dialog->dependencyRows().isEmpty());
        QCOMPARE(dialog->parametersPlaceholder(), QString());
        QVERIFY(!dialog->actionEnabled());
        dialog->act();  // nothing to install
        // On an empty list there is no row to select, and the answer is -1.
        QCOMPARE(dialog->selectNext(1), -1);

        // Restores list, detail and button at once, without a new load, so the checks follow
        // without waiting.
        dialog->setFilterText("");
        QCOMPARE(names_of(dialog->displayed_skills()), (QStringList{"alpha", "beta", "gamma"}));
        QVERIFY(dialog->hasDetail());
        QCOMPARE(dialog->detailName(), QStringLiteral("alpha"));
        QVERIFY(dialog->actionEnabled());
    }

    void aFailedStartIsAStatusAndImportsSayWhy() {
        // Has to come before make_dialog(), which copies the flag into the factory.
        factory_fails = true;
        make_dialog();
        open();
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Failed to initialize skill market"));
        QVERIFY(dialog->all_skills().empty());
        // Called without settle_after, as no search starts and there is nothing to wait for.
        dialog->setFilterText("x");  // no market: no search, no status change
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Failed to initialize skill market"));
        picker->choices = {FolderChoice{FolderChoice::Kind::chosen, "/some/skill", ""}};
        // The folder is still asked for without a market; the error comes only when the import
        // would begin, and the button gets its normal text back.
        settle_after([&] { dialog->importLocal(); });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Error: skill market is not initialized"));
        QCOMPARE(dialog->localImportText(), QStringLiteral("Import folder"));
    }

    void localImportFollowsThePickersAnswer() {
        market->installed = {local("alpha")};
        make_dialog();
        open();
        // Handed out in this order, one per importLocal(). None of them starts an import, so the
        // statuses can be read directly after each call.
        picker->choices = {FolderChoice{FolderChoice::Kind::timed_out, "", ""},
                           FolderChoice{FolderChoice::Kind::failed, "", "osascript: not found"},
                           FolderChoice{FolderChoice::Kind::cancelled, "", ""}};
        dialog->importLocal();
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Choosing the folder timed out"));
        dialog->importLocal();
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Could not open the folder chooser: osascript: not found"));
        dialog->importLocal();
        // Cancelling changes nothing: the text is still that of the failure before it.
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Could not open the folder chooser: osascript: not found"));
        // Three questions for three presses show that each of these answers leaves the button
        // ready for use again.
        QCOMPARE(picker->asked, 3);

        market->import_answer = false;
        picker->choices = {FolderChoice{FolderChoice::Kind::chosen, "/home/me/skill", ""}};
        settle_after([&] {
            dialog->importLocal();
            QCOMPARE(dialog->statusText(), QStringLiteral("Importing /home/me/skill..."));
            QCOMPARE(dialog->localImportText(), QStringLiteral("⏳ Importing..."));
            QVERIFY(dialog->localImportBusy());
        });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Import failed"));
        QCOMPARE(dialog->localImportText(), QStringLiteral("Import folder"));

        market->import_answer = true;
        market->installed.push_back(local("imported_skill"));
        picker->choices = {FolderChoice{FolderChoice::Kind::chosen, "/home/me/skill", ""}};
        QSignalSpy status(dialog.get(), &MarkketDialog::statusChanged);
        settle_after([&] { dialog->importLocal(); });
        // The final status hides the earlier ones, so the spy counts the changes. It asks for at
        // least three, which leaves room for further messages.
        QVERIFY(status.count() >= 3);  // importing, imported, loaded
        QCOMPARE(dialog->statusText(), QStringLiteral("Loaded 2 skills"));
        QVERIFY(dialog->installed_names().count("imported_skill"));
        // The load's search is the last call, so the list was read again after the import.
        QCOMPARE(market->recorded().back(), std::string("search::50"));
    }

    void addressImportChecksTheAddressFirst() {
        make_dialog();
        open();
        dialog->openUrlDialog();
        QVERIFY(dialog->urlDialogOpen());
        struct Case {
            QString typed;
            QString status;
        };
        const Case refused[] = {
            {"   ", "✗ Enter a URL"},
            {"ftp://example.com/s.zip", "✗ The URL must start with http:// or https://"},
            {"httpx://example.com", "✗ The URL must start with http:// or https://"},
        };
        for (const auto& c : refused) {
            dialog->confirmUrl(c.typed);
            QCOMPARE(dialog->statusText(), c.status);
            QVERIFY(dialog->urlDialogOpen());
        }
        dialog->cancelUrlDialog();
        QVERIFY(!dialog->urlDialogOpen());

        market->import_answer = std::nullopt;
        dialog->openUrlDialog();
        settle_after([&] {
            // The spaces around the address are there on purpose: the recorded call at the end of
            // the test must hold it trimmed.
            dialog->confirmUrl("  https://example.com/skill.zip ");
            QVERIFY(!dialog->urlDialogOpen());
            QCOMPARE(dialog->statusText(), QStringLiteral("Importing from the URL..."));
            QCOMPARE(dialog->urlImportText(), QStringLiteral("⏳ Importing..."));
        });
        QCOMPARE(dialog->statusText(), QStringLiteral("✗ Error: boom"));
        QCOMPARE(dialog->urlImportText(), QStringLiteral("Import from URL"));

        market->import_answer = true;
        dialog->openUrlDialog();
        settle_after([&] { dialog->confirmUrl("http://127.0.0.1/skill"); });
        // The market has neither installed skills nor hits, so zero is the right count. What
        // matters is that the text comes from a reload after the import.
        QCOMPARE(dialog->statusText(), QStringLiteral("Loaded 0 skills"));
        const auto calls = market->recorded();
        QVERIFY(std::find(calls.begin(), calls.end(), "url:https://example.com/skill.zip") != calls.end());
        QVERIFY(std::find(calls.begin(), calls.end(), "url:http://127.0.0.1/skill") != calls.end());
    }

    // An address import of an installed skill asks first; "keep" leaves it, "replace" imports again
    // with leave to replace.
    void addressImportAsksBeforeReplacing() {
        // From now on an address import without leave to replace is turned down and names this
        // skill.
        market->installed_folder = "filesystem";
        make_dialog();
        open();
        dialog->openUrlDialog();
        settle_after([&] { dialog->confirmUrl("https://example.com/fs.zip"); });
        QCOMPARE(dialog->replaceQuestion(), qstr(t("market_guard.replace_question", std::nullopt, {{"name", "filesystem"}})));
        // Only dismisses the question: the call counts at the end would show it if the market were
        // asked again.
        dialog->cancelReplace();
        QVERIFY(dialog->replaceQuestion().isEmpty());
        QCOMPARE(dialog->statusText(), qstr(t("market_guard.replace_cancelled")));

        dialog->openUrlDialog();
        settle_after([&] { dialog->confirmUrl("https://example.com/fs.zip"); });
        QVERIFY(!dialog->replaceQuestion().isEmpty());
        settle_after([&] { dialog->confirmReplace(); });
        QVERIFY(dialog->replaceQuestion().isEmpty());
        const auto calls = market->recorded();
        // The two plain calls are the two confirmed addresses. Agreeing to replace repeats the
        // second one with the flag set, and that is the single ":replace" call.
        QCOMPARE(std::count(calls.begin(), calls.end(), "url:https://example.com/fs.zip"), 2);
        QCOMPARE(std::count(calls.begin(), calls.end(), "url:https://example.com/fs.zip:replace"), 1);
        QCOMPARE(dialog->statusText(), QStringLiteral("Loaded 0 skills"));  // imported, then reloaded
    }

    void sizeFollowsThePage() {
        make_dialog();
        QCOMPARE(dialog->dialogWidth(), 800);
        QCOMPARE(dialog->dialogHeight(), 600);
        // The expected sizes fit four fifths of the page with a cap of 900 by 700: 1000 by 700
        // gives 800 by 560, while 1600 by 1200 would give 1280 by 960 and is capped in both
        // directions.
        page->set_size(1000, 700);
        QCOMPARE(dialog->dialogWidth(), 800);
        QCOMPARE(dialog->dialogHeight(), 560);
        page->set_size(1600, 1200);
        QCOMPARE(dialog->dialogWidth(), 900);
        QCOMPARE(dialog->dialogHeight(), 700);
        dialog->show();
        dialog->close();
        QVERIFY(!dialog->open());
        QVERIFY(page->contains(dialog.get()));  // a closed dialog stays on the page, closed
    }

    void osascriptAliasAnswers() {
        struct Case {
            const char* output;
            std::optional<std::string> path;
        };
        // After "alias " the part up to the first colon is the volume and is dropped; the other
        // colons become slashes and trailing ones vanish. So "HD:a:b::" gives /a/b, and "HD:"
        // alone gives the root. Without a colon the whole word is kept as a path. Output that is
        // already a path is only trimmed, and blank output gives no path.
        const Case cases[] = {
            {"alias Macintosh HD:Users:me:skills:pdf:\n", "/Users/me/skills/pdf"},
            {"alias Data:Volumes:x", "/Volumes/x"},
            {"alias NoColon", "/NoColon"},
            {"alias HD:", "/"},
            {"  /Users/me/plain/path \n", "/Users/me/plain/path"},
            {"alias HD:a:b::", "/a/b"},
            {"   \n", std::nullopt},
            {"", std::nullopt},
        };
        for (const auto& c : cases) QCOMPARE(parse_osascript_folder(c.output), c.path);
    }

    void osascriptPickerRunsTheProgram() {
        // The scripts are written below HOME, so it has to be a directory this process may write
        // to and run programs from.
        const auto dir = std::filesystem::path(qgetenv("HOME").toStdString());
        auto script = [&](const char* name, const std::string& body) {
            const auto path = dir / name;
            test::write_file(path, "#!/bin/sh\n" + body + "\n");
            // The file is started as a program, so it needs the execute bit; the first line names
            // the shell that runs it.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            return path.string();
        };
        struct Case {
            std::string program;
            FolderChoice::Kind kind;
            std::string path;
        };
        // Each script plays one way the program can end. The exit with -128 on stderr and a
        // successful run with blank output both count as cancelled. In the slow one, exec replaces
        // the shell with sleep, so the child that is timed out is the sleeping process itself. The
        // last path is never created, so starting it fails.
        const Case cases[] = {
            {script("chosen", "echo 'alias Macintosh HD:Users:me:skill:'"), FolderChoice::Kind::chosen, "/Users/me/skill"},
            {script("cancelled", "echo 'execution error: User canceled. (-128)' >&2; exit 1"), FolderChoice::Kind::cancelled, ""},
            {script("blank", "echo '   '"), FolderChoice::Kind::cancelled, ""},
            {script("slow", "exec sleep 30"), FolderChoice::Kind::timed_out, ""},
            {(dir / "missing-osascript").string(), FolderChoice::Kind::failed, ""},
        };
        QObject context;
        for (const auto& c : cases) {
            // The limit is 300 ms against a sleep of 30 seconds, so the slow case ends by timeout
            // long before the 10 seconds allowed below.
            OsascriptFolderPicker picker(loop->executor(), c.program, std::chrono::milliseconds(300));
            std::optional<FolderChoice> got;
            picker.pick(&context, [&](FolderChoice choice) { got = std::move(choice); });
            // Keeps the event loop running until the answer is in. Both the picker and the
            // variable the callback writes to belong to this pass of the loop, so it must not move
            // on before that.
            QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
            QCOMPARE(static_cast<int>(got->kind), static_cast<int>(c.kind));
            QCOMPARE(got->path, c.path);
            if (c.kind == FolderChoice::Kind::failed) QVERIFY(!got->error.empty());
        }
    }

    void theWindowsMarketButtonOpensANewDialog() {
        // Declared before the window, so it is destroyed after it; the services hold a pointer to
        // its configuration.
        test::TestEnvironment env;
        WindowServices services;
        WindowPartsOptions parts;
        services.config = &env.config();
        install_account_services(services, parts);
        auto w = env.window(nullptr, std::move(services));
        QVERIFY(w->marketAvailable());
        w->_on_markket();
        auto* first = qobject_cast<MarkketDialog*>(DialogPage::create(nullptr, nullptr)->marketDialog());
        QVERIFY(first != nullptr);
        QVERIFY(first->open());
        // A QPointer turns null when its object is destroyed, so it can be tested after the second
        // press, when the plain pointer could not be used.
        QPointer<MarkketDialog> old(first);
        w->_on_markket();
        QVERIFY(!old);  // each press makes a new dialog; the window keeps the last
        auto* second = qobject_cast<MarkketDialog*>(DialogPage::create(nullptr, nullptr)->marketDialog());
        QVERIFY(second != nullptr && second->open());
        // Without a loaded configuration the market cannot start: a status, not a crash.
        QTRY_COMPARE_WITH_TIMEOUT(second->statusText().startsWith(QStringLiteral("✗")), true, 10000);
    }

    void viewFolderDialogAnswersOnce() {
        std::unique_ptr<QmlFolderPicker> picker;
        bool open = false;
        // Stands in for the view: it notes whether the picker wants its folder dialog open or
        // closed.
        picker = std::make_unique<QmlFolderPicker>([&](bool o) { open = o; });
        QObject context;
        std::vector<FolderChoice> got;
        picker->pick(&context, [&](FolderChoice c) { got.push_back(c); });
        // This request is ignored while the first is pending, and its callback is not kept for
        // later: one accept() gives one answer.
        picker->pick(&context, [&](FolderChoice c) { got.push_back(c); });  // already asking
        QVERIFY(open);
        picker->accept(QUrl::fromLocalFile("/home/me/skill"));
        QVERIFY(!open);
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].path, std::string("/home/me/skill"));
        // Once answered, the picker can be asked again, and reject() then reports a cancelled
        // choice through the new callback.
        picker->pick(&context, [&](FolderChoice c) { got.push_back(c); });
        picker->reject();
        QCOMPARE(got.size(), std::size_t(2));
        QCOMPARE(static_cast<int>(got[1].kind), static_cast<int>(FolderChoice::Kind::cancelled));
    }
};

// The test class with Q_OBJECT is defined in this .cpp, so moc's output has to be included here,
// after the class, or its meta-object code would be missing at link time.
TOVALIN_GUI_TEST_MAIN(MarketDialogTest)
#include "market_dialog_qtest.moc"
