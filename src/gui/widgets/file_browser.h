#pragma once
// The drawer at the right edge of the window that shows the workspace folder as a tree: a flat list
// of rows (folders open and close in place), a search box that finds entries anywhere below the
// workspace through an inverted index, and per-row actions (copy the path, reveal it in the file
// manager, delete it). QML's ListView binds only the visible rows, so its cost does not grow with
// the tree.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QThreadPool>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tovalin::gui {

class WorkspaceIndex;

struct FlatItem {
    std::filesystem::path path;
    int level = 0;
    bool is_directory = false;
    bool is_expanded = false;
    bool has_children = false;
    std::vector<int> parent_indices;
};

// Entries of a folder without dot-names, folders first, then by lower-cased name. At most `limit`
// entries are read, in the order the file system lists them, before sorting. Unreadable: what was read.
std::vector<FlatItem> list_folder(const std::filesystem::path& folder, int level, std::size_t limit = SIZE_MAX);
bool folder_has_children(const std::filesystem::path& folder);
// The icon name of a file by its lower-cased suffix.
const char* file_icon(const std::filesystem::path& path);

// The programs tried in turn to reveal `path` in a file manager, each as an argument list.
std::vector<std::vector<std::string>> reveal_commands(const std::filesystem::path& path);

class FileBrowserDrawer : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    // Fixed in the language of the drawer's making: QML shows Tr.t("file_browser.search_hint"),
    // which follows a language switch.
    Q_PROPERTY(QString searchHint READ searchHint CONSTANT)

public:
    static constexpr int kTopLevelLimit = 100;
    static constexpr int kSearchDelayMs = 50;

    enum Roles {
        PathRole = Qt::UserRole + 1,
        NameRole,
        LevelRole,
        IsDirectoryRole,
        IsExpandedRole,
        HasChildrenRole,
        IconRole,
        SelectedRole,
    };

    explicit FileBrowserDrawer(std::filesystem::path workspace_path, QObject* parent = nullptr);
    ~FileBrowserDrawer() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void refresh();
    // Brings the tree up to date with the disk (a run wrote files, the drawer is shown again), keeping
    // the open folders and the selection: only a shown folder (the workspace, an open folder) whose
    // modification time moved is listed again, and the rows change only when what they show did.
    // Does nothing while search results are shown.
    Q_INVOKABLE void sync();
    Q_INVOKABLE void toggleExpand(int index);
    Q_INVOKABLE void selectIndex(int index);
    // A tap on a row: select it and open or close a folder. A double tap: open or close a folder,
    // reveal a file.
    Q_INVOKABLE void tap(int index);
    Q_INVOKABLE void doubleTap(int index);
    Q_INVOKABLE void setSearchText(const QString& text);
    Q_INVOKABLE void copyPath(const QString& path);
    Q_INVOKABLE void openInExplorer(const QString& path);
    // Removes a file, or a folder with its contents, when it lies inside the workspace; answers success.
    Q_INVOKABLE bool deleteFile(const QString& path);
    Q_INVOKABLE QString deleteTitle() const;
    Q_INVOKABLE QString deleteContent(const QString& path) const;

    const std::vector<FlatItem>& flat_items() const { return flat_items_; }
    int selectedIndex() const { return selected_index_; }
    bool searching() const { return searching_; }
    QString searchHint() const;
    void set_on_file_select(std::function<void(const std::filesystem::path&)> fn) { on_file_select_ = std::move(fn); }
    WorkspaceIndex& search_index() { return *index_; }

Q_SIGNALS:
    void selectionChanged();
    void searchingChanged();
    // A search's rows were shown (or dropped as stale) — for tests.
    void searchFinished(const QString& query);
    void revealFinished(bool ok);

private:
    void start_search();
    void show_results(const std::string& query, std::uint64_t generation, std::vector<std::filesystem::path> paths);
    void set_searching(bool on);
    void reset_rows(std::vector<FlatItem> rows);

    std::filesystem::path workspace_path_;
    std::vector<FlatItem> flat_items_;
    // The modification time of each shown folder when it was listed.
    std::map<std::filesystem::path, std::filesystem::file_time_type> listed_at_;
    int selected_index_ = -1;
    std::shared_ptr<WorkspaceIndex> index_;
    QTimer search_timer_;
    std::string query_;
    std::uint64_t search_generation_ = 0;
    // The same number, read by searches on the pool: a search that is already stale when it starts
    // must not build the index again after the drawer dropped it.
    std::shared_ptr<std::atomic<std::uint64_t>> live_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool searching_ = false;
    std::function<void(const std::filesystem::path&)> on_file_select_;
    QThreadPool pool_;  // searches and reveals; waited for when the drawer goes
};

}  // namespace tovalin::gui
