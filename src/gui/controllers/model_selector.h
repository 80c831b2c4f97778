#pragma once
// The model-profile selector of the bottom bar: a button with the active profile's model and a
// dropdown that filters, switches, adds and deletes the LLM profiles of the configuration.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <nlohmann/json.hpp>

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::gui {

struct ModelProfiles {
    std::string current_profile = "default";
    std::vector<std::string> available_profiles{"default"};
    std::string current_model_name = "Kimi-K2.5";
    std::vector<std::string> models;  // each profile's model (the name when it has none), in order
};
// The profiles as the configuration holds them; the fallback values when it has no llm section or
// cannot be read.
ModelProfiles load_model_profiles(const config::ConfigManager& config);

// A name longer than 20 characters: its first 17 and "...".
std::string selector_button_text(const std::string& model_name);
// A model line longer than 30 characters: its first 27 and "...".
std::string profile_model_line(const std::string& model);
// Case-insensitive substring test of the filter.
bool profile_matches(const std::string& name, const std::string& filter);

struct MenuPosition {
    int x = 0;
    int y = 0;
};
// Where the 170-wide, 240-high menu is drawn over a window of that size (1200 by 800 when unknown).
MenuPosition dropdown_position(int window_width, int window_height, int button_width = 150);

// The `llm` section after deleting `name`: built from the user's own layer (so nothing the client
// keeps in memory only, nor unknown keys, is lost or written as configured), with that entry removed
// and the first remaining profile active when the deleted one was. nullopt when the name is unknown.
std::optional<nlohmann::ordered_json> llm_section_without(const nlohmann::ordered_json& raw_user_llm,
                                                          const std::string& active_profile,
                                                          const std::string& name);

class ProfileListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ModelSelector")

public:
    struct Row {
        QString name;
        QString model;
        bool active = false;
    };
    enum Roles { NameRole = Qt::UserRole + 1, ModelRole, ActiveRole };
    explicit ProfileListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void set_rows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

class ModelSelector : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY profilesChanged)
    Q_PROPERTY(QString currentProfile READ currentProfile NOTIFY profilesChanged)
    Q_PROPERTY(tovalin::gui::ProfileListModel* profiles READ profiles CONSTANT)
    Q_PROPERTY(bool menuOpen READ menuOpen NOTIFY menuChanged)
    Q_PROPERTY(int menuX READ menuX NOTIFY menuChanged)
    Q_PROPERTY(int menuY READ menuY NOTIFY menuChanged)
    Q_PROPERTY(bool editMode READ editMode NOTIFY menuChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY profilesChanged)
    Q_PROPERTY(QString filterText READ filterText NOTIFY menuChanged)
    Q_PROPERTY(QString pendingDelete READ pendingDelete NOTIFY pendingDeleteChanged)

public:
    struct Callbacks {
        std::function<void(const std::string& profile)> on_model_changed;
        // After a deletion: the window's and the agent's model clients re-read their profile.
        std::function<void()> reload_llm_clients;
        std::function<void(const QString& message)> show_snackbar;
        std::function<void(const QString& message)> show_error;
    };
    ModelSelector(config::ConfigManager& config, Callbacks callbacks, QObject* parent = nullptr);

    // Re-reads the profiles and redraws the button and the list.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void toggleMenu(int windowWidth, int windowHeight);
    Q_INVOKABLE void closeMenu();
    // Typing in the search field.
    Q_INVOKABLE void setFilter(const QString& text);
    Q_INVOKABLE void toggleEditMode();
    // A click on an item: selects it, except in edit mode.
    Q_INVOKABLE void activate(const QString& name);
    Q_INVOKABLE void selectProfile(const QString& name);
    // The delete button asks first; the dialog confirms or cancels.
    Q_INVOKABLE void requestDelete(const QString& name);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();
    void delete_profile(const std::string& name);

    QString buttonText() const;
    QString currentProfile() const;
    ProfileListModel* profiles() { return &profiles_; }
    bool menuOpen() const { return menu_open_; }
    int menuX() const { return menu_.x; }
    int menuY() const { return menu_.y; }
    bool editMode() const { return edit_mode_; }
    bool canDelete() const { return state_.available_profiles.size() > 1; }
    QString filterText() const { return filter_; }
    QString pendingDelete() const { return pending_delete_; }
    const ModelProfiles& state() const { return state_; }

Q_SIGNALS:
    void profilesChanged();
    void menuChanged();
    void pendingDeleteChanged();

private:
    void update_list(const QString& filter = {});

    config::ConfigManager& config_;
    Callbacks callbacks_;
    ModelProfiles state_;
    ProfileListModel profiles_;
    bool menu_open_ = false;
    MenuPosition menu_;
    bool edit_mode_ = false;
    QString filter_;
    QString pending_delete_;
};

}  // namespace tovalin::gui
