/*
 * Runs a dialog that lists skills, searches them, installs and uninstalls them, and imports them
 * from a folder or a URL. Opening it creates the market service once, then loads a merged list of
 * installed and catalogue skills. Market calls are coroutines on the given executor; their results
 * are queued back to the GUI thread, where the dialog's members are changed and its signals
 * emitted. The displayed records and the list model's rows go in step: a row number indexes both.
 * Installed names and the selection decide the marks in the list and what the action button does.
 */
#include "gui/widgets/market_dialog.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include <boost/asio/co_spawn.hpp>

#include "core/skill/skill_market.h"
#include "core/utils/name_case.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "middleware/utils/process_runner.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace asio = boost::asio;
using skill::RecallCandidate;
using skill::SkillManifest;

namespace {

auto market_log() { return tovalin::get_logger("gui.market_dialog"); }

// Cuts ASCII white space from both ends and keeps it inside: " a b\n" gives "a b". Text of nothing
// but white space gives an empty string, which the callers test for.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\n\v\f\r");
    return std::string(s.substr(first, last - first + 1));
}

// Turns a caught exception into text for the log and the status line. The pointer must not be
// null, since rethrowing a null one is undefined; callers test it first.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "unknown error";
}

// Runs `fn` on the GUI thread unless `guard` is gone by then.
void deliver(QPointer<QObject> guard, std::function<void()> fn) {
    // The call is queued on the application object, so the test of `guard` and the call of `fn`
    // happen in one go on the GUI thread, where the guarded object is also destroyed. Testing the
    // guard before queueing would leave a gap in which the object could go.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, fn = std::move(fn)]() {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

// Forwards the calls to a market it owns. The awaitables are handed on without a coroutine of its
// own around them, so nothing here keeps the market alive while one runs: the caller must hold the
// service until the call ends, as run() does.
class SkillMarketService : public MarketService {
public:
    explicit SkillMarketService(std::unique_ptr<skill::SkillMarket> market) : market_(std::move(market)) {}
    asio::awaitable<std::vector<SkillManifest>> list_skills() override { return market_->list_skills(); }
    asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k) override {
        return market_->search(std::move(query), k);
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string name) override { return market_->install(std::move(name)); }
    asio::awaitable<std::optional<skill::Skill>> install_from_local(std::string path) override {
        return market_->install_from_local(std::move(path));
    }
    asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string url, bool replace_existing) override {
        return market_->install_from_url(std::move(url), replace_existing);
    }
    asio::awaitable<bool> uninstall(std::string name) override { return market_->uninstall(std::move(name)); }
    std::string last_error() const override { return market_->last_error(); }
    std::optional<std::string> existing_skill() const override { return market_->existing_skill(); }

private:
    std::unique_ptr<skill::SkillMarket> market_;
};

}  // namespace

// The returned function can be called again after a failed start, so it copies the configuration
// instead of moving it out. Its coroutine reads `given` from the function object when it first
// runs, so that object must outlive the awaitable; initialize() keeps a copy of it in the
// coroutine it spawns.
MarketFactory skill_market_factory(std::optional<skill::SkillConfig> given) {
    return [given]() -> asio::awaitable<std::shared_ptr<MarketService>> {
        // Named arguments: g++ 12 destroys temporaries inside a co_await operand twice.
        std::optional<skill::SkillConfig> config = given;
        skill::SkillMarketOptions options;
        auto market = co_await skill::SkillMarket::from_config(std::move(config), std::move(options));
        co_return std::make_shared<SkillMarketService>(std::move(market));
    };
}

// ---- folder pickers -----------------------------------------------------------------------------------

std::optional<std::string> parse_osascript_folder(std::string_view output) {
    // Blank output means no folder. Text without the "alias " prefix is returned trimmed but
    // otherwise as it came.
    const std::string text = trim(output);
    if (text.empty()) return std::nullopt;
    if (!text.starts_with("alias ")) return text;
    // "alias Macintosh HD:Users:me:skill:": the first element is the volume.
    const std::string rest = text.substr(6);
    std::string path;
    const auto colon = rest.find(':');
    if (colon == std::string::npos) {
        path = "/" + rest;
    } else {
        path = "/";
        std::size_t start = colon + 1;
        bool first = true;
        // Walks the elements after the volume, putting a slash before each but the first, as the
        // path already starts with one. In the example above "Users", "me", "skill" and the empty
        // element after the last colon give "/Users/me/skill/"; the loop below then drops the
        // trailing slash but keeps a lone "/".
        while (true) {
            const auto next = rest.find(':', start);
            if (!first) path += "/";
            path += rest.substr(start, next == std::string::npos ? std::string::npos : next - start);
            first = false;
            if (next == std::string::npos) break;
            start = next + 1;
        }
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

OsascriptFolderPicker::OsascriptFolderPicker(asio::any_io_executor executor, std::string program,
                                             std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), program_(std::move(program)), timeout_(timeout) {}

// Asks by running a script in a child process, so the GUI thread does not wait for the answer. The
// completion handler captures the guard and `done` but not the picker, so it works even if the
// picker has gone by then; `done` is called on the GUI thread if `context` still lives.
void OsascriptFolderPicker::pick(QObject* context, std::function<void(FolderChoice)> done) {
    QPointer<QObject> guard(context);
    skill::ProcessSpec spec;
    // The prompt goes inside an AppleScript string: its quotes and backslashes are left out.
    std::string prompt = t("market.choose_folder_title");
    std::erase_if(prompt, [](char c) { return c == '"' || c == '\\'; });
    spec.argv = {program_, "-e", "choose folder with prompt \"" + prompt + "\""};
    spec.timeout = timeout_;
    spec.capture_head = 64 * 1024;
    spec.capture_tail = 0;
    asio::co_spawn(
        executor_, [spec = std::move(spec)]() -> asio::awaitable<skill::ProcessResult> { co_return co_await skill::run_process(spec); },
        [guard, done = std::move(done)](std::exception_ptr e, skill::ProcessResult result) {
            FolderChoice choice;
            // The order matters: with an exception there is no result to read, and a run cut off
            // by the timeout is reported as that, whatever its exit code says.
            if (e) {
                choice.kind = FolderChoice::Kind::failed;
                choice.error = exception_text(e);
            } else if (result.timed_out) {
                choice.kind = FolderChoice::Kind::timed_out;
            } else if (result.exit_code == 0) {
                // A nonzero exit code, or a zero one with blank output, leaves the default choice,
                // which is also what QmlFolderPicker::reject() answers.
                if (auto path = parse_osascript_folder(result.out)) {
                    choice.kind = FolderChoice::Kind::chosen;
                    choice.path = std::move(*path);
                }
            }
            deliver(guard, [done, choice]() { done(choice); });
        });
}

// A stored `done_` marks a question as pending. The callback of a second call made meanwhile is
// dropped without being called, so callers can't count on an answer to every call.
void QmlFolderPicker::pick(QObject* context, std::function<void(FolderChoice)> done) {
    // One question at a time: a second press while the dialog is up only answers the first.
    if (done_) return;
    context_ = context;
    done_ = std::move(done);
    // Opened last, so that an answer given as soon as the dialog shows finds the context and
    // callback in place.
    set_open_(true);
}

// A URL that is not a local file, or one that gives an empty path, ends the question with the
// default choice, as a rejection does.
void QmlFolderPicker::accept(const QUrl& folder) {
    FolderChoice choice;
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : QString();
    if (!path.isEmpty()) {
        choice.kind = FolderChoice::Kind::chosen;
        choice.path = sstr(path);
    }
    finish(std::move(choice));
}

void QmlFolderPicker::reject() { finish(FolderChoice{}); }

// The callback is moved out and `done_` emptied before the call, so the callback may itself ask
// again through pick(). The explicit null is needed because a moved-from std::function may still
// hold something. A second answer to the same question finds no callback and does nothing more
// than report the dialog closed.
void QmlFolderPicker::finish(FolderChoice choice) {
    set_open_(false);
    auto done = std::move(done_);
    done_ = nullptr;
    if (done && context_) done(std::move(choice));
}

// ---- list model ---------------------------------------------------------------------------------------

int MarketSkillListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is one of its rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MarketSkillListModel::data(const QModelIndex& index, int role) const {
    // An index left over from a longer list gets an empty value instead of a read past the end.
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case NameRole: return r.name;
        case DisplayNameRole: return r.display_name;
        case DescriptionRole: return r.description;
        case InstalledRole: return r.installed;
        case SelectedRole: return r.selected;
        default: return {};
    }
}

QHash<int, QByteArray> MarketSkillListModel::roleNames() const {
    return {{NameRole, "name"},
            {DisplayNameRole, "displayName"},
            {DescriptionRole, "description"},
            {InstalledRole, "installed"},
            {SelectedRole, "selected"}};
}

// Replaces the whole list, for when the rows themselves change. The swap has to stay between the
// two model calls, or views would go on using indexes of the old rows. For new marks on the same
// rows mark() is the lighter way.
void MarketSkillListModel::reset(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Updates the two flags in place and announces just the rows that changed, so views keep their
// rows: moving the selection from row 2 to row 5 announces those two. Names are compared as they
// are spelled in the record, so `installed` has to use the same spelling as the rows' keys.
void MarketSkillListModel::mark(const std::optional<std::string>& selected, const std::set<std::string>& installed) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        const bool now_selected = selected && r.key == *selected;
        const bool now_installed = installed.count(r.key) > 0;
        if (now_selected == r.selected && now_installed == r.installed) continue;
        r.selected = now_selected;
        r.installed = now_installed;
        const auto at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at, {InstalledRole, SelectedRole});
    }
}

// Builds rows without touching a model, which lets make_listing() do it off the GUI thread.
std::vector<MarketSkillListModel::Row> MarketSkillListModel::rows_of(const std::vector<SkillManifest>& records,
                                                                     const std::set<std::string>& installed,
                                                                     const std::optional<std::string>& selected) {
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (const auto& m : records) {
        Row r;
        // The key keeps the record's own spelling, which mark() compares; the kebab-case form
        // beside it is for display.
        r.key = m.name;
        r.name = qstr(m.name);
        r.display_name = qstr(skill::to_kebab_case(m.name));
        r.description = MarkketDialog::row_description(m.description);
        r.installed = installed.count(m.name) > 0;
        r.selected = selected && *selected == m.name;
        rows.push_back(std::move(r));
    }
    return rows;
}

// ---- dialog -------------------------------------------------------------------------------------------

MarkketDialog::MarkketDialog(DialogPage* page, asio::any_io_executor executor, MarketFactory factory,
                             std::unique_ptr<FolderPicker> picker, QObject* parent)
    : QObject(parent),
      page_(page),
      executor_(std::move(executor)),
      factory_(factory ? std::move(factory) : skill_market_factory()),
      picker_(std::move(picker)),
      list_(this) {
    // Without a picker from the caller, macOS asks through a script and other platforms through a
    // dialog in QML, which opens and closes with `folder_dialog_open_`.
    if (!picker_) {
#ifdef __APPLE__
        picker_ = std::make_unique<OsascriptFolderPicker>(executor_);
#else
        // The callback may hold `this` because the dialog owns the picker. Repeated states are
        // dropped, so finishing a question that is not open emits no signal.
        auto qml = std::make_unique<QmlFolderPicker>([this](bool open) {
            if (open == folder_dialog_open_) return;
            folder_dialog_open_ = open;
            Q_EMIT folderDialogChanged();
        });
        // A second, non-owning pointer to the picker, through which folderAccepted() and
        // folderRejected() pass on the QML dialog's answer; with another kind of picker they do
        // nothing.
        qml_picker_ = qml.get();
        picker_ = std::move(qml);
#endif
    }
    detail_name_ = qstr(t("market.select_skill"));
    detail_description_ = qstr(t("market.select_skill_hint"));
    // The button starts disabled, as there is nothing to install until update_detail() runs with a
    // selection.
    set_action(qstr(t("market.install")), QStringLiteral("install"), false);
    local_import_text_ = qstr(t("market.import_local"));
    url_import_text_ = qstr(t("market.import_url"));
}

// close() leaves the dialog in the page's list, so it has to be taken out here, or the page would
// keep a pointer to a destroyed object.
MarkketDialog::~MarkketDialog() {
    if (page_) page_->remove(this);
}

// Four fifths of the page, at most 900: a page 1000 wide gives 800, one 1200 wide gives 900
// instead of 960. Without a page, or before it has a width, the result is 800.
int MarkketDialog::dialogWidth() const {
    const int w = page_ ? page_->width() : 0;
    return w > 0 ? std::min(static_cast<int>(w * 0.8), 900) : 800;
}

// The same rule as for the width with a cap of 700: a page 700 high gives 560, one 1000 high gives
// 700. The fallback is 600.
int MarkketDialog::dialogHeight() const {
    const int h = page_ ? page_->height() : 0;
    return h > 0 ? std::min(static_cast<int>(h * 0.8), 700) : 600;
}

// Starts `work` on the executor and brings its outcome to `done` on the GUI thread: either a
// value, or no value and the error's text. If the dialog is destroyed first, `done` is not called.
// The spawned coroutine holds its own share of the market, so a call under way can finish after
// the dialog has gone. T must have a default value, which asio passes along with an exception.
template <typename T>
void MarkketDialog::run(std::function<asio::awaitable<T>(std::shared_ptr<MarketService>)> work,
                        std::function<void(std::optional<T>, std::string)> done) {
    QPointer<QObject> guard(this);
    asio::co_spawn(
        executor_,
        [work = std::move(work), market = market_]() -> asio::awaitable<T> {
            // Thrown inside the coroutine, so a missing market reaches `done` as an ordinary error
            // instead of being thrown at the caller.
            if (!market) throw std::runtime_error("skill market is not initialized");
            co_return co_await work(market);
        },
        [guard, done = std::move(done)](std::exception_ptr e, T result) mutable {
            std::optional<T> value;
            std::string error;
            if (e) error = exception_text(e);
            else value = std::move(result);
            deliver(guard, [done, value = std::move(value), error]() mutable { done(std::move(value), error); });
        });
}

// Calling it on an open dialog leaves the page alone but still checks the market. A failed start
// leaves `market_` empty and `initializing_` false, so showing the dialog again tries once more; a
// start under way is not doubled.
void MarkketDialog::show() {
    if (!open_) {
        open_ = true;
        if (page_ && !page_->contains(this)) page_->append(this);
        Q_EMIT openChanged();
        if (page_) page_->update();
    }
    if (!market_ && !initializing_) initialize();
}

// Hides the dialog but keeps its market, list and place in the page. Work under way goes on and
// still reports its result.
void MarkketDialog::close() {
    if (!open_) return;
    open_ = false;
    Q_EMIT openChanged();
    if (page_) page_->update();
}

// Creates the market and then loads the list. `initializing_` is set before the coroutine is
// spawned, so another show() in the meantime starts no second one.
void MarkketDialog::initialize() {
    initializing_ = true;
    QPointer<QObject> guard(this);
    auto factory = factory_;
    asio::co_spawn(
        executor_, [factory]() -> asio::awaitable<std::shared_ptr<MarketService>> { co_return co_await factory(); },
        [this, guard](std::exception_ptr e, std::shared_ptr<MarketService> market) {
            // This handler runs on the executor's side, so it just works out the error text;
            // members are touched inside deliver(), after the guard has been tested. A factory
            // that returns no market counts as a failure too.
            std::string error = e ? exception_text(e) : std::string();
            if (!e && !market) error = "no market";
            deliver(guard, [this, market, error]() {
                initializing_ = false;
                if (!error.empty()) {
                    market_log()->error("Failed to initialize skill market: {}", error);
                    set_error_status(qstr(t("market.init_failed")));
                    Q_EMIT settled();
                    return;
                }
                market_ = market;
                // load() emits settled() when its answer comes, so it is not emitted here; that
                // keeps it to one signal for a whole start.
                load();
            });
        });
}

// ---- loading ------------------------------------------------------------------------------------------

SkillManifest MarkketDialog::record_of(const RecallCandidate& hit) {
    // A hit that carries the whole skill gives its real manifest. One that does not gets a minimal
    // record with no parameters or dependencies, so the detail pane shows the placeholders for
    // both.
    if (hit.skill) return skill::SkillMarket::manifest_of(*hit.skill);
    SkillManifest m;
    m.name = hit.name;
    m.description = hit.description;
    m.execution_mode = skill::ExecutionMode::KNOWLEDGE;
    m.parameters = std::nullopt;
    // Whatever is not exactly "local" is recorded as "cloud".
    m.governance.source = hit.source == "local" ? "local" : "cloud";
    return m;
}

// Fetches the installed skills, then the catalogue, and merges them before returning to the GUI
// thread. An exception from either call fails the whole load, and the list on show stays as it
// was.
void MarkketDialog::load() {
    if (!market_) return;
    run<Listing>(
        [](std::shared_ptr<MarketService> market) -> asio::awaitable<Listing> {
            auto local = co_await market->list_skills();
            auto hits = co_await market->search("", LOAD_COUNT);
            co_return make_listing(std::move(local), std::move(hits));
        },
        [this](std::optional<Listing> listing, std::string error) {
            if (!listing) {
                market_log()->error("Failed to load skills: {}", error);
                set_error_status(qstr(t("market.load_failed")));
            } else {
                apply_listing(std::move(*listing));
            }
            Q_EMIT settled();
        });
}

// Uses nothing but its arguments, so it can run on the executor: merging, sorting and building
// rows for a long catalogue then cost the GUI thread no time.
MarkketDialog::Listing MarkketDialog::make_listing(std::vector<SkillManifest> local, std::vector<RecallCandidate> hits) {
    Listing listing;
    // Installed names keep the local records' own spelling, the one the rows' keys and later
    // lookups use.
    for (const auto& m : local) listing.installed.insert(m.name);
    // Catalogue records first, then the local ones: a local record replaces the catalogue's of its name.
    // The catalogue spells names in kebab case and the skills folder in snake case: one skill is one
    // name in either spelling. Names compare as raw text; std::map orders UTF-8 by byte, which is
    // character-code order.
    std::map<std::string, SkillManifest> merged;
    for (const auto& hit : hits) {
        auto record = record_of(hit);
        // The key is read from the record before it is emptied: std::move is only a cast here, and
        // the move itself happens inside insert_or_assign, after both arguments are ready.
        merged.insert_or_assign(skill::to_snake_case(record.name), std::move(record));
    }
    // With a catalogue hit "pdf-tools" and a local skill "pdf_tools" both have the key
    // "pdf_tools", so the local manifest takes the hit's place and one row is left, shown as
    // installed.
    for (auto& m : local) {
        auto key = skill::to_snake_case(m.name);
        merged.insert_or_assign(std::move(key), std::move(m));
    }
    auto all = std::make_shared<Records>();
    all->reserve(merged.size());
    for (auto& [key, record] : merged) all->push_back(std::move(record));
    // The map is ordered by snake-case key, which is not the order of the names as spelled. "a-b"
    // has the key "a_b", which comes after "a1" because "_" is 95 and "1" is 49; the name itself
    // comes before "a1" because "-" is 45.
    std::sort(all->begin(), all->end(), [](const SkillManifest& a, const SkillManifest& b) { return a.name < b.name; });
    std::optional<std::string> first;
    // The rows are built with the first record marked as selected; apply_listing() must select
    // that same record, or the mark and the detail pane would disagree.
    if (!all->empty()) first = all->front().name;
    listing.rows = MarketSkillListModel::rows_of(*all, listing.installed, first);
    listing.all = std::move(all);
    return listing;
}

// Puts a finished load on show. The selection goes to the first record whatever was selected
// before, and the installed names are replaced by those just read.
void MarkketDialog::apply_listing(Listing listing) {
    all_skills_ = std::move(listing.all);
    installed_names_ = std::move(listing.installed);
    selected_.reset();
    if (!all_skills_->empty()) selected_ = all_skills_->front();
    // Kept beside the records so that show_all() can bring back the full list without building its
    // rows again.
    all_rows_ = std::move(listing.rows);
    displayed_skills_ = all_skills_;
    list_.reset(all_rows_);
    update_detail();
    set_status(qstr(tp("market.loaded", static_cast<long long>(all_skills_->size()))));
}

void MarkketDialog::show_all() {
    // Every record whose name or description holds the filter, ignoring case; only ever called with an
    // empty filter, which keeps them all: the loaded rows, with today's marks.
    displayed_skills_ = all_skills_;
    list_.reset(all_rows_);
    // After a search that found nothing the first skill is shown again, as after loading.
    if (!selected_ && !all_skills_->empty()) {
        selected_ = all_skills_->front();
        update_detail();
    }
    // The kept rows carry the marks of the last load: a skill uninstalled since then is still
    // flagged as installed in them. Marking has to come after the reset, which would otherwise
    // bring the old flags back.
    list_.mark(selected_name(), installed_names_);
}

void MarkketDialog::draw_list() {
    list_.reset(MarketSkillListModel::rows_of(*displayed_skills_, installed_names_, selected_name()));
}

// Shortens the text for a row of the list; the detail pane shows the description in full.
QString MarkketDialog::row_description(const std::string& description) {
    return qstr(utils::cp_truncate(description, DESCRIPTION_CUT, "..."));
}

std::optional<std::string> MarkketDialog::selected_name() const {
    if (!selected_) return std::nullopt;
    return selected_->name;
}

// `row` counts in the records on show, which may be search results. Numbers out of range are
// ignored. The selection is a copy of the record, so it outlives a change of the displayed list.
void MarkketDialog::selectRow(int row) {
    if (row < 0 || row >= static_cast<int>(displayed_skills_->size())) return;
    selected_ = (*displayed_skills_)[static_cast<std::size_t>(row)];
    list_.mark(selected_name(), installed_names_);
    update_detail();
}

// Moves the selection by `by` rows, stopping at the ends, and returns the new row or -1 for an
// empty list. With 5 rows, row 3 selected and `by` 2, the sum 5 is clamped to 4. When nothing is
// selected, or the selected skill is not on show, it goes to row 0 whatever `by` is.
int MarkketDialog::selectNext(int by) {
    const int count = static_cast<int>(displayed_skills_->size());
    if (count == 0) return -1;
    int at = -1;
    if (selected_) {
        for (int i = 0; i < count; ++i) {
            if ((*displayed_skills_)[static_cast<std::size_t>(i)].name == selected_->name) at = i;
        }
    }
    const int row = at < 0 ? 0 : std::clamp(at + by, 0, count - 1);
    selectRow(row);
    return row;
}

// Empties the pane, placeholders included, and drops the selection, so act() has nothing to work
// on. update_detail() can't do this, as it returns at once without a selection.
void MarkketDialog::clear_detail() {
    selected_.reset();
    detail_name_.clear();
    detail_description_.clear();
    parameter_rows_.clear();
    parameters_placeholder_.clear();
    dependency_rows_.clear();
    dependencies_placeholder_.clear();
    Q_EMIT detailChanged();
    set_action(qstr(t("market.install_button")), QStringLiteral("install"), false);
}

// Fills the detail pane from the selection and sets the action button. It is also how install and
// uninstall get the button out of its busy state once their answer is in.
void MarkketDialog::update_detail() {
    if (!selected_) return;
    const SkillManifest& m = *selected_;
    detail_name_ = qstr(skill::to_kebab_case(m.name));
    detail_description_ = m.description.empty() ? qstr(t("market.no_description")) : qstr(m.description);

    parameter_rows_.clear();
    const nlohmann::ordered_json* properties = nullptr;
    if (m.parameters && m.parameters->is_object()) {
        auto it = m.parameters->find("properties");
        // The pointer stays null when the schema has no "properties", when that is not an object
        // or when it is empty; all of these show the "no parameters" text.
        if (it != m.parameters->end() && it->is_object() && !it->empty()) properties = &*it;
    }
    if (properties) {
        // ordered_json keeps the order in which the properties were written, so the rows follow
        // the schema instead of the alphabet.
        for (const auto& [name, spec] : properties->items()) {
            QVariantMap row;
            std::string type = "unknown";
            std::string description;
            if (spec.is_object()) {
                // A type need not be a string: a list such as ["string","null"] is shown as its
                // JSON text, with invalid UTF-8 replaced where dump() would otherwise throw. A
                // missing or null type shows as "unknown".
                if (auto t = spec.find("type"); t != spec.end() && !t->is_null())
                    type = t->is_string() ? t->get<std::string>() : t->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                if (auto d = spec.find("description"); d != spec.end() && d->is_string()) description = d->get<std::string>();
            }
            // The separators are part of the texts: name "path", type "string" and description
            // "File to read" become "• path:", " string" and " - File to read".
            row[QStringLiteral("name")] = qstr("• " + name + ":");
            row[QStringLiteral("type")] = qstr(" " + type);
            row[QStringLiteral("description")] = description.empty() ? QString() : qstr(" - " + description);
            parameter_rows_.push_back(row);
        }
        parameters_placeholder_.clear();
    } else {
        parameters_placeholder_ = qstr(t("market.no_parameters"));
    }

    dependency_rows_.clear();
    for (const auto& dep : m.dependencies) dependency_rows_.push_back(qstr("• " + dep));
    dependencies_placeholder_ = m.dependencies.empty() ? qstr(t("market.no_dependencies")) : QString();
    Q_EMIT detailChanged();

    // The button follows `installed_names_`, so a change to that set has to be made before this
    // method is called.
    if (installed_names_.count(m.name)) set_action(qstr(t("market.uninstall_button")), QStringLiteral("uninstall"), true);
    else set_action(qstr(t("market.install_button")), QStringLiteral("install"), true);
}

// ---- install and uninstall ----------------------------------------------------------------------------

void MarkketDialog::act() {
    // While an action runs its kind is "busy", which the branch below would take for an install;
    // the test of `action_enabled_` stops that.
    if (!selected_ || !market_ || !action_enabled_) return;
    if (action_kind_ == QStringLiteral("uninstall")) uninstall_selected();
    else install_selected();
}

// Awaits an install call and packs the skill, or the reason for its refusal, into one value.
// Taking the market by value keeps it alive in this coroutine until the error has been read.
// Exceptions pass through to run().
asio::awaitable<MarkketDialog::ImportOutcome> MarkketDialog::outcome_of(std::shared_ptr<MarketService> market,
                                                                         asio::awaitable<std::optional<skill::Skill>> call) {
    ImportOutcome out;
    out.skill = co_await std::move(call);
    // Read at once, on the market's loop: the next call replaces them.
    if (!out.skill) {
        out.reason = market->last_error();
        out.existing = market->existing_skill();
    }
    co_return out;
}

void MarkketDialog::install_selected() {
    // Copied because the selection may change while the install runs; the messages must still name
    // the skill that was asked for.
    const std::string name = selected_->name;
    set_status(qstr(t("market.installing", std::nullopt, {{"name", name}})));
    set_action(qstr(t("market.installing_button")), QStringLiteral("busy"), false);
    run<ImportOutcome>(
        [name](std::shared_ptr<MarketService> market) {
            // The call is made before the market is moved. Written as two arguments of one call,
            // their order would be unspecified, and `market` could already be empty when install()
            // is called on it.
            auto call = market->install(name);
            return outcome_of(std::move(market), std::move(call));
        },
        [this, name](std::optional<ImportOutcome> result, std::string error) {
            if (!result) {
                market_log()->error("Failed to install {}: {}", name, error);
                set_error_status(qstr(t("market.error", std::nullopt, {{"error", error}})));
                update_detail();
            } else if (result->skill) {
                set_status(qstr(t("market.installed_ok", std::nullopt, {{"name", name}})));
                // The fresh listing brings the new installed names and also sets the button again,
                // through apply_listing().
                load();
                return;  // the load settles
            } else {
                set_status(result->reason.empty()
                               ? qstr(t("market.install_failed", std::nullopt, {{"name", name}}))
                               : qstr(t("market.install_failed_reason", std::nullopt, {{"name", name}, {"reason", result->reason}})));
                update_detail();
            }
            Q_EMIT settled();
        });
}

void MarkketDialog::uninstall_selected() {
    const std::string name = selected_->name;
    set_status(qstr(t("market.uninstalling", std::nullopt, {{"name", name}})));
    set_action(qstr(t("market.uninstalling_button")), QStringLiteral("busy"), false);
    run<bool>(
        [name](std::shared_ptr<MarketService> market) { return market->uninstall(name); },
        [this, name](std::optional<bool> result, std::string error) {
            // Two tests are needed: no value means the call threw, while a value of false means
            // the market answered that it did not uninstall.
            if (!result) {
                market_log()->error("Failed to uninstall {}: {}", name, error);
                set_error_status(qstr(t("market.error", std::nullopt, {{"error", error}})));
            } else if (*result) {
                // The record stays in the list, now shown as not installed.
                installed_names_.erase(name);
                set_status(qstr(t("market.uninstalled_ok", std::nullopt, {{"name", name}})));
                list_.mark(selected_name(), installed_names_);
            } else {
                set_status(qstr(t("market.uninstall_failed", std::nullopt, {{"name", name}})));
            }
            // Runs for all three outcomes and after the name was erased, so the button offers
            // install after a success and uninstall again after a failure.
            update_detail();
            Q_EMIT settled();
        });
}

// ---- search -------------------------------------------------------------------------------------------

void MarkketDialog::setFilterText(const QString& text) {
    // Setting the same text again starts no second search and emits no signal, which also ends the
    // echo of a two-way binding.
    if (text == filter_text_) return;
    filter_text_ = text;
    Q_EMIT filterTextChanged();
    // White space alone counts as no filter. The full list comes from memory, and the answer to a
    // search still under way is dropped because its text no longer matches.
    if (text.trimmed().isEmpty()) {
        show_all();
        return;
    }
    search(text);
}

// Searches are not cancelled when the text changes: several can be under way at once, and their
// answers are sorted out on arrival. An answer that is dropped emits no settled().
void MarkketDialog::search(QString query) {
    if (!market_) return;
    set_status(qstr(t("market.searching", std::nullopt, {{"query", sstr(query)}})));
    const std::string text = sstr(query);
    run<std::vector<RecallCandidate>>(
        [text](std::shared_ptr<MarketService> market) { return market->search(text, SEARCH_COUNT); },
        [this, query](std::optional<std::vector<RecallCandidate>> hits, std::string error) {
            // An answer to a text the field no longer holds would hide the newer one's.
            if (query != filter_text_) return;
            // A failed search leaves the rows on show in place and reports the error in the status
            // line alone.
            if (!hits) {
                market_log()->error("Search failed: {}", error);
                set_status(qstr(t("market.search_failed", std::nullopt, {{"error", error}})));
            } else {
                apply_search(query, std::move(*hits));
            }
            Q_EMIT settled();
        });
}

void MarkketDialog::apply_search(const QString&, std::vector<RecallCandidate> hits) {
    std::map<std::string, const SkillManifest*> loaded;
    // The map points into the loaded records, which stay unchanged for as long as this method uses
    // it.
    for (const auto& m : *all_skills_) loaded.emplace(skill::to_snake_case(m.name), &m);
    auto shown = std::make_shared<Records>();
    for (const auto& hit : hits) {
        auto record = record_of(hit);
        // A loaded record is preferred because a bare hit lacks parameters and dependencies, and
        // because its spelling is the one found in `installed_names_`: a hit "pdf-tools" for an
        // installed "pdf_tools" would otherwise show as not installed. The order of the hits is
        // kept.
        if (auto it = loaded.find(skill::to_snake_case(record.name)); it != loaded.end()) record = *it->second;
        shown->push_back(std::move(record));
    }
    displayed_skills_ = std::move(shown);
    // Nothing found: no skill is shown beside the empty list.
    if (displayed_skills_->empty()) clear_detail();
    // When there are hits, the earlier selection stays in the detail pane even if it is not among
    // them; then no row is marked, and selectNext() starts at row 0.
    draw_list();
    set_status(qstr(tp("market.found", static_cast<long long>(displayed_skills_->size()))));
}

// ---- imports ------------------------------------------------------------------------------------------

void MarkketDialog::importLocal() {
    if (local_import_busy_) return;
    // The answer can come much later; passing `this` as the context makes the picker drop it if
    // the dialog has been destroyed by then.
    picker_->pick(this, [this](FolderChoice choice) { on_folder_choice(std::move(choice)); });
}

void MarkketDialog::folderAccepted(const QUrl& folder) {
    if (qml_picker_) qml_picker_->accept(folder);
}

void MarkketDialog::folderRejected() {
    if (qml_picker_) qml_picker_->reject();
}

void MarkketDialog::on_folder_choice(FolderChoice choice) {
    switch (choice.kind) {
        case FolderChoice::Kind::chosen: import_local_path(choice.path); return;
        // Cancelling is a normal outcome: it goes to the log, and the status line keeps its text.
        case FolderChoice::Kind::cancelled: market_log()->info("[MarkketDialog] Folder selection cancelled"); return;
        case FolderChoice::Kind::timed_out: set_error_status(qstr(t("market.choose_folder_timeout"))); return;
        case FolderChoice::Kind::failed:
            set_error_status(qstr(t("market.choose_folder_failed", std::nullopt, {{"error", choice.error}})));
            return;
    }
}

void MarkketDialog::import_local_path(const std::string& path) {
    set_status(qstr(t("market.importing_path", std::nullopt, {{"path", path}})));
    set_local_import(true);
    run<ImportOutcome>(
        [path](std::shared_ptr<MarketService> market) {
            auto call = market->install_from_local(path);
            return outcome_of(std::move(market), std::move(call));
        },
        [this](std::optional<ImportOutcome> result, std::string error) {
            // The button is freed before the result is looked at, so it becomes usable again
            // whether the import succeeded, was refused or threw.
            set_local_import(false);
            finish_import(result, error);
        });
}

// The common end of folder and URL imports: no result means an exception, a result without a skill
// means a refusal, with or without a reason.
void MarkketDialog::finish_import(const std::optional<ImportOutcome>& result, const std::string& error) {
    if (!result) {
        set_error_status(qstr(t("market.error", std::nullopt, {{"error", error}})));
    } else if (result->skill) {
        // Added at once, so the skill already counts as installed while the reload runs, and still
        // does should the reload fail.
        installed_names_.insert(result->skill->name);
        set_status(qstr(t("market.imported_ok", std::nullopt, {{"name", result->skill->name}})));
        load();
        return;
    } else {
        set_error_status(result->reason.empty()
                             ? qstr(t("market.import_failed"))
                             : qstr(t("market.import_failed_reason", std::nullopt, {{"reason", result->reason}})));
    }
    Q_EMIT settled();
}

void MarkketDialog::openUrlDialog() {
    // The dialog does not open a second time, nor while an earlier URL import is still running.
    if (url_dialog_open_ || url_import_busy_) return;
    url_dialog_open_ = true;
    Q_EMIT urlDialogChanged();
}

void MarkketDialog::cancelUrlDialog() {
    if (!url_dialog_open_) return;
    url_dialog_open_ = false;
    Q_EMIT urlDialogChanged();
}

void MarkketDialog::confirmUrl(const QString& text) {
    // Both checks below return before the URL dialog is closed, so the user can correct the text.
    // The prefix is compared as typed, in lower case.
    const std::string url = trim(sstr(text));
    if (url.empty()) {
        set_error_status(qstr(t("market.url_required")));
        return;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        set_error_status(qstr(t("market.url_invalid")));
        return;
    }
    cancelUrlDialog();
    // The first attempt does not replace anything; replacing takes a second call, made by
    // confirmReplace().
    import_url(url, /*replace_existing=*/false);
}

void MarkketDialog::import_url(std::string url, bool replace_existing) {
    set_status(qstr(t("market.importing_url")));
    set_url_import(true);
    run<ImportOutcome>(
        [url, replace_existing](std::shared_ptr<MarketService> market) {
            auto call = market->install_from_url(url, replace_existing);
            return outcome_of(std::move(market), std::move(call));
        },
        [this, url](std::optional<ImportOutcome> result, std::string error) {
            set_url_import(false);
            // A refusal that names an existing skill becomes a question instead of an error. The
            // URL is kept for the answer, and settled() is emitted now because nothing runs until
            // the user decides.
            if (result && !result->skill && result->existing) {
                // An installed skill (a built-in one too) is only replaced when the user says so.
                replace_url_ = url;
                replace_question_ = qstr(t("market_guard.replace_question", std::nullopt, {{"name", *result->existing}}));
                set_status(replace_question_);
                Q_EMIT replaceChanged();
                Q_EMIT settled();
                return;
            }
            finish_import(result, error);
        });
}

void MarkketDialog::confirmReplace() {
    // The question's text doubles as the flag that one is pending. It is cleared before the import
    // starts, so a second confirmation does nothing.
    if (replace_question_.isEmpty()) return;
    replace_question_.clear();
    Q_EMIT replaceChanged();
    // std::exchange hands over the stored URL and empties it in one step, so it can't be left
    // behind for a later question.
    import_url(std::exchange(replace_url_, std::string()), /*replace_existing=*/true);
}

void MarkketDialog::cancelReplace() {
    // Without a pending question this does nothing, so the "cancelled" text can't overwrite the
    // status of an import that was already confirmed.
    if (replace_question_.isEmpty()) return;
    replace_question_.clear();
    replace_url_.clear();
    Q_EMIT replaceChanged();
    set_status(qstr(t("market_guard.replace_cancelled")));
}

// ---- small setters ------------------------------------------------------------------------------------

void MarkketDialog::set_status(const QString& text) {
    status_text_ = text;
    Q_EMIT statusChanged();
}

void MarkketDialog::set_error_status(const QString& message) { set_status(QStringLiteral("✗ ") + message); }

// Text, kind and state change together under one signal, so a binding does not see a new label
// with the old state. act() goes by the kind because the text is translated.
void MarkketDialog::set_action(const QString& text, const QString& kind, bool enabled) {
    action_text_ = text;
    action_kind_ = kind;
    action_enabled_ = enabled;
    Q_EMIT actionChanged();
}

// The flag is what importLocal() tests, so it and the label are set together.
void MarkketDialog::set_local_import(bool busy) {
    local_import_busy_ = busy;
    local_import_text_ = busy ? qstr(t("market.importing_button")) : qstr(t("market.import_local"));
    Q_EMIT importChanged();
}

void MarkketDialog::set_url_import(bool busy) {
    url_import_busy_ = busy;
    url_import_text_ = busy ? qstr(t("market.importing_button")) : qstr(t("market.import_url"));
    Q_EMIT importChanged();
}

}  // namespace tovalin::gui
