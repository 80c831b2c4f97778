/*
 * Shows a workspace folder as a flat list of rows, where an open folder's descendants follow it
 * directly with higher levels. Opening and closing folders inserts or removes such a run, and
 * sync() rebuilds the list while reusing the rows of unchanged folders. A search waits for a pause
 * in typing, runs on a pool thread and posts its paths back to the GUI thread, which drops them if
 * the generation counter has moved on. Rows and selection are touched on the GUI thread only; pool
 * tasks work on captured copies and shared objects.
 */
#include "gui/widgets/file_browser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/workspace_index.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace fs = std::filesystem;

namespace {

// A path that ends in a separator has an empty file name and does not count as hidden.
bool hidden(const fs::path& p) {
    const std::string name = p.filename().string();
    return !name.empty() && name.front() == '.';
}

// Links are followed, so a link to a folder counts as a folder. An entry that cannot be examined
// counts as none.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Folders come first, then names without regard to case: b.txt, Src, a.txt become Src, a.txt,
// b.txt. The sort is stable, so names that differ only in case keep the order they came in.
void sort_rows(std::vector<FlatItem>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const FlatItem& a, const FlatItem& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return utils::ascii_lower(a.path.filename().string()) < utils::ascii_lower(b.path.filename().string());
    });
}

// A folder is opened here to see whether it has visible entries, so each folder row costs a disk
// read of its own.
FlatItem make_row(const fs::path& p, int level) {
    FlatItem row;
    row.path = p;
    row.level = level;
    row.is_directory = is_dir(p);
    row.has_children = row.is_directory && folder_has_children(p);
    return row;
}

// `candidate` lies strictly inside `root`; the entry itself is not resolved (a link stays a link).
bool inside_workspace(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    // The root is resolved as well, so that a workspace reached through a link is compared by its
    // real path.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    // An empty name, "." or ".." would stand for some other folder than the parent's entry, so
    // they are refused.
    const fs::path name = candidate.filename();
    if (name.empty() || name == "." || name == "..") return false;
    // Resolving the parent exposes links on the way: if /w/link leads to /other, then /w/link/x
    // becomes /other/x and is refused. A parent that does not exist is refused too.
    const fs::path parent = fs::canonical(candidate.parent_path(), ec);
    if (ec) return false;
    const fs::path full = parent / name;
    const auto rel = full.lexically_relative(base);
    // For the base /w, /w/a/b gives a/b and passes, /v/x gives ../v/x and fails, and /w itself
    // gives "." and fails.
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

// Stops at the first visible entry. A folder that is missing or cannot be read answers false, so
// its row cannot be expanded.
bool folder_has_children(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!hidden(it->path())) return true;
    }
    return false;
}

// The limit applies while reading, before the sort, and hidden entries do not use it up. With a
// limit of 2 and entries read as b, a, c, the result is a, b. A read error ends the listing with
// what was read so far.
std::vector<FlatItem> list_folder(const fs::path& folder, int level, std::size_t limit) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && entries.size() < limit; it.increment(ec)) {
        if (!hidden(it->path())) entries.push_back(it->path());
    }
    std::vector<FlatItem> rows;
    rows.reserve(entries.size());
    for (const auto& p : entries) rows.push_back(make_row(p, level));
    sort_rows(rows);
    return rows;
}

// The extension is compared in lower case, so photo.PNG gets IMAGE. The result points to static
// text that the caller must not free.
const char* file_icon(const fs::path& path) {
    const std::string ext = utils::ascii_lower(path.extension().string());
    struct Entry {
        const char* ext;
        const char* icon;
    };
    static constexpr Entry kIcons[] = {
        {".py", "CODE"},          {".js", "JAVASCRIPT"},  {".ts", "JAVASCRIPT"},     {".json", "DATA_OBJECT"},
        {".yaml", "DESCRIPTION"}, {".yml", "DESCRIPTION"}, {".md", "DESCRIPTION"},   {".txt", "DESCRIPTION"},
        {".pdf", "PICTURE_AS_PDF"}, {".png", "IMAGE"},    {".jpg", "IMAGE"},         {".jpeg", "IMAGE"},
        {".gif", "IMAGE"},
    };
    for (const auto& e : kIcons) {
        if (ext == e.ext) return e.icon;
    }
    return "INSERT_DRIVE_FILE";
}

// The order is the order of trying: openInExplorer() stops at the first command that succeeds.
// Each list starts with the program; thunar and xdg-open are given the parent folder instead of
// the entry.
std::vector<std::vector<std::string>> reveal_commands(const fs::path& path) {
    const std::string p = path.string();
    const std::string parent = path.parent_path().string();
    return {{"nautilus", "--select", p}, {"nemo", p}, {"dolphin", "--select", p}, {"thunar", parent},
            {"xdg-open", parent}};
}

// The index is built from the member, because the parameter has been moved from by then. This
// needs workspace_path_ to be declared before index_.
FileBrowserDrawer::FileBrowserDrawer(fs::path workspace_path, QObject* parent)
    : QAbstractListModel(parent),
      workspace_path_(std::move(workspace_path)),
      index_(std::make_shared<WorkspaceIndex>(workspace_path_)) {
    search_timer_.setSingleShot(true);
    search_timer_.setInterval(kSearchDelayMs);
    connect(&search_timer_, &QTimer::timeout, this, [this]() { start_search(); });
    // Searches and file manager calls share these two threads, so a slow file manager can hold up
    // a search.
    pool_.setMaxThreadCount(2);
}

// Running tasks still post to this object, so the destructor waits for them while it is whole;
// calls still queued for it are discarded with it. The wait can last as long as a file manager is
// given to finish.
FileBrowserDrawer::~FileBrowserDrawer() {
    search_timer_.stop();
    pool_.waitForDone();
}

int FileBrowserDrawer::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(flat_items_.size());
}

QVariant FileBrowserDrawer::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const FlatItem& row = flat_items_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case PathRole: return qstr(row.path.string());
        case Qt::DisplayRole:
        case NameRole: return qstr(row.path.filename().string());
        case LevelRole: return row.level;
        case IsDirectoryRole: return row.is_directory;
        case IsExpandedRole: return row.is_expanded;
        case HasChildrenRole: return row.has_children;
        case IconRole:
            return row.is_directory ? QStringLiteral("FOLDER_OUTLINED") : QString::fromLatin1(file_icon(row.path));
        // Selection is not stored in the row, so whoever moves selected_index_ must announce the
        // old and the new row, or reset the model.
        case SelectedRole: return index.row() == selected_index_;
        default: return {};
    }
}

QHash<int, QByteArray> FileBrowserDrawer::roleNames() const {
    return {{PathRole, "path"},           {NameRole, "name"},         {LevelRole, "level"},
            {IsDirectoryRole, "isDirectory"}, {IsExpandedRole, "isExpanded"}, {HasChildrenRole, "hasChildren"},
            {IconRole, "icon"},           {SelectedRole, "selected"}};
}

QString FileBrowserDrawer::searchHint() const { return qstr(t("file_browser.search_hint")); }

// The selection is cleared inside the reset, since the old index would point at an unrelated new
// row.
void FileBrowserDrawer::reset_rows(std::vector<FlatItem> rows) {
    beginResetModel();
    flat_items_ = std::move(rows);
    selected_index_ = -1;
    endResetModel();
    Q_EMIT selectionChanged();
}

namespace {

// Without a time sync() has nothing to compare, so it lists the folder again.
std::optional<fs::file_time_type> modified_at(const fs::path& folder) {
    std::error_code ec;
    const auto time = fs::last_write_time(folder, ec);
    if (ec) return std::nullopt;
    return time;
}

}  // namespace

// Starts over with the top level only: open folders close and the remembered listing times go with
// them.
void FileBrowserDrawer::refresh() {
    listed_at_.clear();
    if (!is_dir(workspace_path_)) {
        reset_rows({});
        return;
    }
    // The time is read before the listing. A change in between then leaves an older time on record
    // and sync() lists again; the other way round the change would be missed.
    if (const auto at = modified_at(workspace_path_)) listed_at_[workspace_path_] = *at;
    reset_rows(list_folder(workspace_path_, 0, kTopLevelLimit));
}

void FileBrowserDrawer::sync() {
    // During a search the rows are hits, not the tree, and must not be replaced by it.
    if (!query_.empty()) return;
    if (!is_dir(workspace_path_)) {
        if (!flat_items_.empty()) refresh();
        return;
    }
    // The rows shown now, by the folder they were listed from, and the open folders.
    std::map<fs::path, std::vector<FlatItem>> shown;
    std::set<fs::path> open;
    for (const auto& row : flat_items_) {
        // For the workspace /w, the row /w/src is kept under /w and /w/src/a.c under /w/src. A
        // folder that is not open has no rows here.
        shown[row.level == 0 ? workspace_path_ : row.path.parent_path()].push_back(row);
        if (row.is_expanded) open.insert(row.path);
    }
    std::vector<FlatItem> rows;
    bool listed_again = false;
    // Adds a folder's rows and, right after each open child, that child's own, which gives the
    // flat order. It is a std::function because the lambda has to call itself by name.
    std::function<void(const fs::path&, int, const std::vector<int>&)> add = [&](const fs::path& folder, int level,
                                                                                const std::vector<int>& parents) {
        std::vector<FlatItem> children;
        const auto at = modified_at(folder);
        const auto known = listed_at_.find(folder);
        const auto cached = shown.find(folder);
        // A folder changed within the last seconds is listed again all the same: a file system's time
        // stamps are coarse, so a write in the same tick as the last listing leaves the time as it was.
        const bool settled = at && fs::file_time_type::clock::now() - *at > std::chrono::seconds(2);
        // Rows are reused only if the folder's time is older than two seconds, equals the recorded
        // one and the rows are at hand. A folder changed one second ago is read again; five
        // seconds after the change, with the same time on record, it is not.
        if (settled && known != listed_at_.end() && known->second == *at && cached != shown.end()) {
            children = cached->second;
        } else {
            // Only the top level is limited, as in refresh() and toggleExpand(), so both ways of
            // listing agree.
            children = list_folder(folder, level, level == 0 ? static_cast<std::size_t>(kTopLevelLimit) : SIZE_MAX);
            if (at) listed_at_[folder] = *at;
            listed_again = true;
        }
        for (auto& child : children) {
            // Reused rows carry positions from the old list, so the parents are set anew.
            child.parent_indices = parents;
            // A folder stays open only if it was open and its row still has children.
            child.is_expanded = child.is_directory && child.has_children && open.count(child.path) > 0;
            rows.push_back(child);
            if (!rows.back().is_expanded) continue;
            auto inner = parents;
            // The child was just appended, so its position is the last one. The child itself lives
            // in the local vector, and the rows may grow during the recursion without invalidating
            // it.
            inner.push_back(static_cast<int>(rows.size()) - 1);
            add(child.path, level + 1, inner);
        }
    };
    add(workspace_path_, 0, {});
    // With every folder reused the rows cannot differ from those shown, so the comparison is
    // skipped.
    if (!listed_again) return;
    const auto same = [](const FlatItem& a, const FlatItem& b) {
        return a.path == b.path && a.is_expanded == b.is_expanded && a.has_children == b.has_children;
    };
    // Equal rows return without a reset, which would make the view build its items again for
    // nothing.
    if (std::equal(rows.begin(), rows.end(), flat_items_.begin(), flat_items_.end(), same)) return;
    // The selection is remembered by path, because rows above it may have come or gone. If the
    // entry has vanished, nothing is selected.
    const fs::path selected = selected_index_ >= 0 && selected_index_ < rowCount()
                                  ? flat_items_[static_cast<std::size_t>(selected_index_)].path
                                  : fs::path();
    beginResetModel();
    flat_items_ = std::move(rows);
    selected_index_ = -1;
    for (std::size_t i = 0; !selected.empty() && i < flat_items_.size(); ++i) {
        if (flat_items_[i].path == selected) selected_index_ = static_cast<int>(i);
    }
    endResetModel();
    Q_EMIT selectionChanged();
}

void FileBrowserDrawer::toggleExpand(int index) {
    if (index < 0 || index >= rowCount()) return;
    FlatItem& row = flat_items_[static_cast<std::size_t>(index)];
    if (!row.is_directory || !row.has_children) return;
    const int old_selected = selected_index_;
    if (row.is_expanded) {
        row.is_expanded = false;
        // Descendants are the rows right below with a higher level. For levels 0, 1, 2, 1, 0 and
        // index 0, end becomes 4 and three rows go.
        int end = index + 1;
        while (end < rowCount() && flat_items_[static_cast<std::size_t>(end)].level > row.level) ++end;
        const int removed = end - index - 1;
        if (removed > 0) {
            beginRemoveRows({}, index + 1, end - 1);
            flat_items_.erase(flat_items_.begin() + index + 1, flat_items_.begin() + end);
            endRemoveRows();
        }
        // A selection inside the closed folder moves to the folder, and one further down moves up
        // by the removed count: with three rows gone, 5 becomes 2.
        if (selected_index_ > index && selected_index_ < end) {
            selected_index_ = index;
        } else if (selected_index_ >= end) {
            selected_index_ -= removed;
        }
    } else {
        row.is_expanded = true;
        // Read before the listing, as in refresh(), so that a change in between is noticed by
        // sync().
        if (const auto at = modified_at(row.path)) listed_at_[row.path] = *at;
        auto children = list_folder(row.path, row.level + 1);
        auto parents = row.parent_indices;
        parents.push_back(index);
        for (auto& c : children) c.parent_indices = parents;
        const int added = static_cast<int>(children.size());
        // Qt expects a range that is not empty, so a folder emptied since its row was made inserts
        // nothing.
        if (added > 0) {
            beginInsertRows({}, index + 1, index + added);
            // The insert may move the vector's storage and leave the row reference dangling, so
            // from here on only the index is used.
            flat_items_.insert(flat_items_.begin() + index + 1, std::make_move_iterator(children.begin()),
                               std::make_move_iterator(children.end()));
            endInsertRows();
        }
        // Rows below the folder move down by the number inserted; a selection on the folder itself
        // or above stays.
        if (selected_index_ > index) selected_index_ += added;
    }
    Q_EMIT dataChanged(this->index(index), this->index(index), {IsExpandedRole});
    if (old_selected != selected_index_) {
        if (selected_index_ >= 0) Q_EMIT dataChanged(this->index(selected_index_), this->index(selected_index_), {SelectedRole});
        Q_EMIT selectionChanged();
    }
}

// Both rows are announced, since each one's selected role changes. The file callback comes last,
// when the selection is already in place, and runs again if the same file is selected twice.
void FileBrowserDrawer::selectIndex(int index) {
    if (index < 0 || index >= rowCount()) return;
    const int previous = selected_index_;
    selected_index_ = index;
    if (previous >= 0 && previous < rowCount()) Q_EMIT dataChanged(this->index(previous), this->index(previous), {SelectedRole});
    Q_EMIT dataChanged(this->index(index), this->index(index), {SelectedRole});
    Q_EMIT selectionChanged();
    const FlatItem& row = flat_items_[static_cast<std::size_t>(index)];
    if (!row.is_directory && on_file_select_) on_file_select_(row.path);
}

void FileBrowserDrawer::tap(int index) {
    selectIndex(index);
    // selectIndex() ignores a bad index silently, so the range is tested again before the row is
    // read.
    if (index >= 0 && index < rowCount() && flat_items_[static_cast<std::size_t>(index)].is_directory) toggleExpand(index);
}

void FileBrowserDrawer::doubleTap(int index) {
    if (index < 0 || index >= rowCount()) return;
    const FlatItem& row = flat_items_[static_cast<std::size_t>(index)];
    // A double tap arrives after the tap of the same gesture, which has already opened or closed the
    // folder: toggling again would undo it.
    if (!row.is_directory) openInExplorer(qstr(row.path.string()));
}

// ---- search ------------------------------------------------------------------------------------------

void FileBrowserDrawer::set_searching(bool on) {
    if (on == searching_) return;
    searching_ = on;
    Q_EMIT searchingChanged();
}

// Each change restarts the delay, so typing "a" and "ab" quickly runs one search, for "ab". The
// generation moves at once rather than when the timer fires, so older results cannot appear during
// the pause.
void FileBrowserDrawer::setSearchText(const QString& text) {
    query_ = utils::ascii_lower(utils::trim(sstr(text)));
    search_timer_.stop();
    // Any search already running is now stale: its rows are dropped when they arrive.
    live_generation_->store(++search_generation_);
    // An emptied box returns to the tree without delay, with its folders closed, and lets the
    // index go.
    if (query_.empty()) {
        set_searching(false);
        index_->drop();
        refresh();
        return;
    }
    set_searching(true);
    search_timer_.start();
}

// The query and generation are copied, because the members may change while the task waits or
// runs.
void FileBrowserDrawer::start_search() {
    const std::string query = query_;
    const std::uint64_t generation = search_generation_;
    auto index = index_;
    auto live = live_generation_;
    QPointer<FileBrowserDrawer> self(this);
    pool_.start([self, index, live, query, generation]() {
        std::vector<fs::path> paths;
        try {
            // A search overtaken while it waited for a thread is skipped before the costly part.
            if (live->load() == generation) paths = index->search(query);
        } catch (const std::exception& e) {
            std::printf("[do_search] ERROR: %s\n", e.what());
            std::fflush(stdout);
        }
        // Posted even after an error or a skipped search, with no paths, so that searchFinished is
        // emitted in those cases too.
        QMetaObject::invokeMethod(
            self.data(),
            [self, query, generation, paths = std::move(paths)]() mutable {
                if (self) self->show_results(query, generation, std::move(paths));
            },
            Qt::QueuedConnection);
    });
}

void FileBrowserDrawer::show_results(const std::string& query, std::uint64_t generation, std::vector<fs::path> paths) {
    // Both this test and the increments happen on the GUI thread, so nothing can slip in between.
    // If "ab" ran as generation 7 and "abc" made it 8, the rows for 7 are dropped, yet
    // searchFinished still reports "ab".
    if (generation != search_generation_) {
        // A search that was past its staleness check when the box was emptied may have built the index
        // again after the drop: let it go once more.
        if (query_.empty()) index_->drop();
        Q_EMIT searchFinished(qstr(query));
        return;
    }
    std::vector<FlatItem> rows;
    // Hits are listed flat at level 0, wherever they lie in the tree.
    for (const auto& p : paths) rows.push_back(make_row(p, 0));
    sort_rows(rows);
    reset_rows(std::move(rows));
    // The rows are in place before the flag falls, so a view that reacts to it finds the results.
    set_searching(false);
    Q_EMIT searchFinished(qstr(query));
}

// ---- row actions ---------------------------------------------------------------------------------------

void FileBrowserDrawer::copyPath(const QString& path) {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        std::printf("[FileBrowser] Failed to copy: no clipboard\n");
        return;
    }
    clipboard->setText(path);
}

void FileBrowserDrawer::openInExplorer(const QString& path) {
    const auto commands = reveal_commands(fs::path(sstr(path)));
    QPointer<FileBrowserDrawer> self(this);
    // File managers can take their time to answer: never on the GUI thread. Each program gets an
    // argument list, never a shell line.
    pool_.start([self, commands]() {
        bool ok = false;
        for (const auto& argv : commands) {
            QProcess process;
            QStringList args;
            for (std::size_t i = 1; i < argv.size(); ++i) args << qstr(argv[i]);
            process.start(qstr(argv[0]), args);
            // A program that is not installed fails to start, and the next one is tried.
            if (!process.waitForStarted(5000)) continue;
            if (!process.waitForFinished(30000)) {
                // A program that has not ended after 30 seconds is killed, then given a second to
                // go before its QProcess is destroyed.
                process.kill();
                process.waitForFinished(1000);
                continue;
            }
            // A crash or a non-zero exit code counts as failure and moves on to the next program.
            if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
                ok = true;
                break;
            }
        }
        if (!ok) {
            std::printf("[FileBrowser] Failed to open: no file manager could show the entry\n");
            std::fflush(stdout);
        }
        QMetaObject::invokeMethod(
            self.data(), [self, ok]() { if (self) Q_EMIT self->revealFinished(ok); }, Qt::QueuedConnection);
    });
}

QString FileBrowserDrawer::deleteTitle() const { return qstr(t("file_browser.dialog.delete_title")); }

QString FileBrowserDrawer::deleteContent(const QString& path) const {
    return qstr(t("file_browser.dialog.delete_content", std::nullopt,
                  {{"name", fs::path(sstr(path)).filename().string()}}));
}

bool FileBrowserDrawer::deleteFile(const QString& path) {
    const fs::path target(sstr(path));
    // Tested before anything is removed: the path arrives as plain text and the removal takes
    // whole folders.
    if (!inside_workspace(workspace_path_, target)) {
        std::printf("[FileBrowser] Failed to delete: %s is outside the workspace\n", target.string().c_str());
        std::fflush(stdout);
        return false;
    }
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(target, ec);
    // An entry that is already gone is no error to remove_all, so the rows are still brought up to
    // date and the answer is true.
    if (ec) {
        std::printf("[FileBrowser] Failed to delete: %s\n", ec.message().c_str());
        std::fflush(stdout);
        return false;
    }
    // Cached queries would still list the deleted entry.
    index_->drop();
    if (query_.empty()) {
        refresh();
    } else {
        // The same query runs again after the usual delay. The new generation drops results on
        // their way that may still list the deleted entry.
        live_generation_->store(++search_generation_);
        set_searching(true);
        search_timer_.start();
    }
    return true;
}

}  // namespace tovalin::gui
