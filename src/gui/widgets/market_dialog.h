#pragma once
// The skill market: a two-pane dialog that lists the installed skills together with the remote
// catalogue's, searches the catalogue, shows one skill's parameters and dependencies, installs or
// uninstalls it, and imports a skill from a local folder or an address. MarketDialogView.qml shows
// this object's state; every decision is made here.
//
// All market work runs on the window's agent loop; its results come back to the GUI thread through
// queued calls and are dropped once the dialog is gone. A search answer whose query is no longer the
// search field's text is dropped as well, so an older search never overwrites a newer one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/skill/recall.h"
#include "core/skill/skill_records.h"
#include "gui/modules/dialog_page.h"

namespace tovalin::gui {

// The market as the dialog drives it: the skill system's SkillMarket in the application, a scripted
// one in tests. Called on the agent loop only.
class MarketService {
public:
    virtual ~MarketService() = default;
    virtual boost::asio::awaitable<std::vector<skill::SkillManifest>> list_skills() = 0;
    virtual boost::asio::awaitable<std::vector<skill::RecallCandidate>> search(std::string query, int k) = 0;
    virtual boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) = 0;
    virtual boost::asio::awaitable<std::optional<skill::Skill>> install_from_local(std::string local_path) = 0;
    // Without `replace_existing` an installed skill of the imported name is kept and named by
    // existing_skill() after the call.
    virtual boost::asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string url, bool replace_existing) = 0;
    virtual boost::asio::awaitable<bool> uninstall(std::string skill_name) = 0;
    // After an install or import that answered none: why, for the user ("" when unknown).
    virtual std::string last_error() const { return {}; }
    virtual std::optional<std::string> existing_skill() const { return std::nullopt; }
};

// Makes the market on the agent loop; its errors become the dialog's initialisation error.
using MarketFactory = std::function<boost::asio::awaitable<std::shared_ptr<MarketService>>()>;
// SkillMarket::from_config(config) behind the interface; the configuration's skill settings when none
// are given.
MarketFactory skill_market_factory(std::optional<skill::SkillConfig> config = std::nullopt);

// What the user answered when asked for a folder.
struct FolderChoice {
    enum class Kind { chosen, cancelled, timed_out, failed };
    Kind kind = Kind::cancelled;
    std::string path{};   // chosen: an absolute folder path
    std::string error{};  // failed: why the picker could not run
};

// Asks the operating system for a folder. `done` runs once, on the GUI thread, while `context` lives.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual void pick(QObject* context, std::function<void(FolderChoice)> done) = 0;
};

// The folder in what `osascript -e 'choose folder ...'` printed: an "alias Volume:a:b:" answer becomes
// "/a/b"; any other text is the path itself; blank output (the user cancelled) gives nullopt.
std::optional<std::string> parse_osascript_folder(std::string_view output);

// macOS: the system's own folder chooser through `osascript`, bounded in time, run on `executor`.
class OsascriptFolderPicker : public FolderPicker {
public:
    explicit OsascriptFolderPicker(boost::asio::any_io_executor executor, std::string program = "osascript",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void pick(QObject* context, std::function<void(FolderChoice)> done) override;

private:
    boost::asio::any_io_executor executor_;
    std::string program_;
    std::chrono::milliseconds timeout_;
};

// Elsewhere: Qt Quick's FolderDialog, which the view opens when asked and answers through
// accept() / reject().
class QmlFolderPicker : public FolderPicker {
public:
    explicit QmlFolderPicker(std::function<void(bool open)> set_open) : set_open_(std::move(set_open)) {}
    void pick(QObject* context, std::function<void(FolderChoice)> done) override;
    void accept(const QUrl& folder);
    void reject();

private:
    void finish(FolderChoice choice);
    std::function<void(bool)> set_open_;
    QPointer<QObject> context_;
    std::function<void(FolderChoice)> done_;
};

// The rows of the skill list: one per displayed record.
class MarketSkillListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the market dialog")

public:
    enum Roles { NameRole = Qt::UserRole + 1, DisplayNameRole, DescriptionRole, InstalledRole, SelectedRole };

    struct Row {
        std::string key;  // the record's name as stored
        QString name;
        QString display_name;
        QString description;
        bool installed = false;
        bool selected = false;
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset(std::vector<Row> rows);
    // The rows of `records`, marked against `installed` and `selected` (any thread).
    static std::vector<Row> rows_of(const std::vector<skill::SkillManifest>& records, const std::set<std::string>& installed,
                                    const std::optional<std::string>& selected);
    // Updates the marks of the rows in place (selection and installed state).
    void mark(const std::optional<std::string>& selected, const std::set<std::string>& installed);
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

class MarkketDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    Q_PROPERTY(bool open READ open NOTIFY openChanged)
    Q_PROPERTY(int dialogWidth READ dialogWidth NOTIFY openChanged)
    Q_PROPERTY(int dialogHeight READ dialogHeight NOTIFY openChanged)
    Q_PROPERTY(QObject* skills READ skills CONSTANT)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterTextChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    // A skill is shown on the right (none while a search has found nothing).
    Q_PROPERTY(bool hasDetail READ hasDetail NOTIFY detailChanged)
    Q_PROPERTY(QString detailName READ detailName NOTIFY detailChanged)
    Q_PROPERTY(QString detailDescription READ detailDescription NOTIFY detailChanged)
    // Each: {name: "• x:", type: " string", description: " - ..." or ""}.
    Q_PROPERTY(QVariantList parameterRows READ parameterRows NOTIFY detailChanged)
    // "No parameters required" when there are no rows, else "".
    Q_PROPERTY(QString parametersPlaceholder READ parametersPlaceholder NOTIFY detailChanged)
    Q_PROPERTY(QStringList dependencyRows READ dependencyRows NOTIFY detailChanged)
    Q_PROPERTY(QString dependenciesPlaceholder READ dependenciesPlaceholder NOTIFY detailChanged)
    Q_PROPERTY(QString actionText READ actionText NOTIFY actionChanged)
    // "install" (blue), "uninstall" (red) or "busy" (grey).
    Q_PROPERTY(QString actionKind READ actionKind NOTIFY actionChanged)
    Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY actionChanged)
    Q_PROPERTY(QString localImportText READ localImportText NOTIFY importChanged)
    Q_PROPERTY(bool localImportBusy READ localImportBusy NOTIFY importChanged)
    Q_PROPERTY(QString urlImportText READ urlImportText NOTIFY importChanged)
    Q_PROPERTY(bool urlImportBusy READ urlImportBusy NOTIFY importChanged)
    Q_PROPERTY(bool urlDialogOpen READ urlDialogOpen NOTIFY urlDialogChanged)
    // The question asked before an address import replaces an installed skill ("" when none is open).
    Q_PROPERTY(QString replaceQuestion READ replaceQuestion NOTIFY replaceChanged)
    // Asks the view to open its folder dialog (systems other than macOS).
    Q_PROPERTY(bool folderDialogOpen READ folderDialogOpen NOTIFY folderDialogChanged)

public:
    static constexpr int DESCRIPTION_CUT = 50;
    static constexpr int LOAD_COUNT = 50;
    static constexpr int SEARCH_COUNT = 20;

    // Makes no controls and starts nothing. `factory` empty: the skill system's market; `picker`
    // empty: osascript on macOS, the view's folder dialog elsewhere. Market work runs on `executor`.
    MarkketDialog(DialogPage* page, boost::asio::any_io_executor executor, MarketFactory factory = {},
                  std::unique_ptr<FolderPicker> picker = nullptr, QObject* parent = nullptr);
    ~MarkketDialog() override;

    // Opens the dialog and starts the initialisation on the agent loop.
    virtual void show();
    Q_INVOKABLE void close();
    Q_INVOKABLE void selectRow(int row);
    // Selects the row `by` rows below the selected one (above when negative), within the list; the
    // first row when none is selected. Answers the row selected, -1 in an empty list.
    Q_INVOKABLE int selectNext(int by);
    // Installs or uninstalls the selected skill, as the action button says.
    Q_INVOKABLE void act();
    Q_INVOKABLE void importLocal();
    Q_INVOKABLE void openUrlDialog();
    Q_INVOKABLE void cancelUrlDialog();
    Q_INVOKABLE void confirmUrl(const QString& text);
    Q_INVOKABLE void confirmReplace();
    Q_INVOKABLE void cancelReplace();
    Q_INVOKABLE void folderAccepted(const QUrl& folder);
    Q_INVOKABLE void folderRejected();

    bool open() const { return open_; }
    int dialogWidth() const;
    int dialogHeight() const;
    QObject* skills() { return &list_; }
    QString filterText() const { return filter_text_; }
    void setFilterText(const QString& text);
    QString statusText() const { return status_text_; }
    bool hasDetail() const { return selected_.has_value(); }
    QString detailName() const { return detail_name_; }
    QString detailDescription() const { return detail_description_; }
    QVariantList parameterRows() const { return parameter_rows_; }
    QString parametersPlaceholder() const { return parameters_placeholder_; }
    QStringList dependencyRows() const { return dependency_rows_; }
    QString dependenciesPlaceholder() const { return dependencies_placeholder_; }
    QString actionText() const { return action_text_; }
    QString actionKind() const { return action_kind_; }
    bool actionEnabled() const { return action_enabled_; }
    QString localImportText() const { return local_import_text_; }
    bool localImportBusy() const { return local_import_busy_; }
    QString urlImportText() const { return url_import_text_; }
    bool urlImportBusy() const { return url_import_busy_; }
    bool urlDialogOpen() const { return url_dialog_open_; }
    QString replaceQuestion() const { return replace_question_; }
    bool folderDialogOpen() const { return folder_dialog_open_; }

    // State as the view-model holds it (for tests).
    const std::vector<skill::SkillManifest>& all_skills() const { return *all_skills_; }
    const std::vector<skill::SkillManifest>& displayed_skills() const { return *displayed_skills_; }
    const std::set<std::string>& installed_names() const { return installed_names_; }
    std::optional<std::string> selected_name() const;
    const MarketSkillListModel& list() const { return list_; }

    // "its first 50 code points and ..." when longer than 50, else whole.
    static QString row_description(const std::string& description);
    static skill::SkillManifest record_of(const skill::RecallCandidate& hit);

    // What one load makes of the market's answers: the merged records, the installed names and the
    // list's rows with the first record selected. Built on the agent loop, so that the GUI thread only
    // swaps it in.
    struct Listing {
        std::shared_ptr<const std::vector<skill::SkillManifest>> all;
        std::set<std::string> installed;
        std::vector<MarketSkillListModel::Row> rows;
    };
    static Listing make_listing(std::vector<skill::SkillManifest> local, std::vector<skill::RecallCandidate> hits);

Q_SIGNALS:
    void openChanged();
    void filterTextChanged();
    void statusChanged();
    void detailChanged();
    void actionChanged();
    void importChanged();
    void urlDialogChanged();
    void replaceChanged();
    void folderDialogChanged();
    // A load, search or action finished and its result was applied (tests and benchmarks wait on it).
    void settled();

private:
    template <typename T>
    void run(std::function<boost::asio::awaitable<T>(std::shared_ptr<MarketService>)> work,
             std::function<void(std::optional<T> result, std::string error)> done);

    void initialize();
    void load();
    void apply_listing(Listing listing);
    void show_all();
    void draw_list();
    void update_detail();
    // Nothing selected: the right side is empty and nothing can be installed.
    void clear_detail();
    void search(QString query);
    void apply_search(const QString& query, std::vector<skill::RecallCandidate> hits);
    void install_selected();
    void uninstall_selected();
    void import_local_path(const std::string& path);
    // The end of a local or address import (the caller has cleared its busy flag): the new skill and a
    // reload, or the error.
    struct ImportOutcome {
        std::optional<skill::Skill> skill;
        std::string reason;                   // when none
        std::optional<std::string> existing;  // the installed skill that was not replaced
    };
    // A market call's answer, with the market's reason and conflict when it answered none.
    static boost::asio::awaitable<ImportOutcome> outcome_of(std::shared_ptr<MarketService> market,
                                                            boost::asio::awaitable<std::optional<skill::Skill>> call);
    void import_url(std::string url, bool replace_existing);
    void finish_import(const std::optional<ImportOutcome>& result, const std::string& error);
    void on_folder_choice(FolderChoice choice);
    void set_status(const QString& text);
    void set_error_status(const QString& message);
    void set_action(const QString& text, const QString& kind, bool enabled);
    void set_local_import(bool busy);
    void set_url_import(bool busy);

    QPointer<DialogPage> page_;
    boost::asio::any_io_executor executor_;
    MarketFactory factory_;
    std::unique_ptr<FolderPicker> picker_;
    QmlFolderPicker* qml_picker_ = nullptr;  // picker_ when it is the view's dialog
    std::shared_ptr<MarketService> market_;
    bool open_ = false;
    bool initializing_ = false;

    using Records = std::vector<skill::SkillManifest>;
    std::shared_ptr<const Records> all_skills_ = std::make_shared<const Records>();
    std::vector<MarketSkillListModel::Row> all_rows_;  // the rows of all_skills_ as loaded
    std::set<std::string> installed_names_;
    std::optional<skill::SkillManifest> selected_;
    std::shared_ptr<const Records> displayed_skills_ = all_skills_;
    MarketSkillListModel list_;

    QString filter_text_;
    QString status_text_;
    QString detail_name_;
    QString detail_description_;
    QVariantList parameter_rows_;
    QString parameters_placeholder_;
    QStringList dependency_rows_;
    QString dependencies_placeholder_;
    QString action_text_;
    QString action_kind_;
    bool action_enabled_ = false;
    QString local_import_text_;
    bool local_import_busy_ = false;
    QString url_import_text_;
    bool url_import_busy_ = false;
    bool url_dialog_open_ = false;
    QString replace_question_;
    std::string replace_url_;
    bool folder_dialog_open_ = false;
};

}  // namespace tovalin::gui
