/*
 * Reads the LLM profiles out of the configuration, turns them into rows for a dropdown, and writes
 * a switch or a deletion back. The free functions make the decisions that need no object: label
 * shortening, filter matching, menu placement and the section left after a deletion. ModelSelector
 * calls them and keeps the state. A change is first saved to the ConfigManager, then state_ is
 * loaded again from it, the rows are rebuilt and the signals go out. state_ is the unfiltered
 * snapshot, while the list model holds just the rows that passed the filter of the last rebuild.
 */
#include "gui/controllers/model_selector.h"

#include <algorithm>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

namespace {

auto model_selector_log() { return tovalin::get_logger("gui.modules.layout_builder"); }

// Goes through QString because its lower-casing works on Unicode text; a byte-wise tolower would
// miss letters that take several bytes.
std::string lower_text(const std::string& s) { return sstr(qstr(s).toLower()); }

}  // namespace

ModelProfiles load_model_profiles(const config::ConfigManager& config) {
    ModelProfiles out;
    try {
        const auto llm = config.llm();
        // The defaults are returned only when both are empty. A section that names an active
        // profile but has no profiles goes on and gives an empty list.
        if (llm.profiles.empty() && llm.active_profile.empty()) return out;
        // Filled apart from `out`, so that an exception halfway leaves the defaults in `out`
        // whole.
        ModelProfiles read;
        // A fresh ModelProfiles already lists "default", which would otherwise stand in front of
        // the configured names.
        read.available_profiles.clear();
        read.current_profile = llm.active_profile;
        for (const auto& [name, profile] : llm.profiles) {
            read.available_profiles.push_back(name);
            // Both vectors grow in step, because update_list() pairs a name with its model by
            // index.
            read.models.push_back(profile.model.empty() ? name : profile.model);
        }
        const auto current = llm.current();
        read.current_model_name = current && !current->model.empty() ? current->model : llm.active_profile;
        return read;
    } catch (const std::exception& e) {
        model_selector_log()->debug("Model profiles unavailable, using the defaults: {}", e.what());
    }
    return out;
}

std::string selector_button_text(const std::string& model_name) {
    // The limit also holds for the result: 17 kept characters and three dots make 20, so a
    // 21-character name comes out at 20 while a 20-character one is left whole.
    return utils::cp_length(model_name) > 20 ? utils::cp_cut(model_name, 17) + "..." : model_name;
}

std::string profile_model_line(const std::string& model) {
    return utils::cp_length(model) > 30 ? utils::cp_cut(model, 27) + "..." : model;
}

bool profile_matches(const std::string& name, const std::string& filter) {
    return filter.empty() || lower_text(name).find(lower_text(filter)) != std::string::npos;
}

// With a 1200 by 800 window and a 150-wide button, left is min(100, 1200 - 170 - 10) = 100 and top
// is min(480, 550) = 480, so the menu goes to (220, 490). In a window 200 wide, left drops to 20
// and x to 140.
MenuPosition dropdown_position(int window_width, int window_height, int button_width) {
    const int w = window_width > 0 ? window_width : 1200;
    const int h = window_height > 0 ? window_height : 800;
    const int menu_width = button_width + 20;
    constexpr int menu_height = 240;
    // The lower bound wins when the window is too small for both.
    const int left = std::max(10, std::min(100, w - menu_width - 10));
    const int top = std::max(10, std::min(h - menu_height - 80, h - menu_height - 10));
    return {left + 120, top + 10};
}

std::optional<ordered_json> llm_section_without(const ordered_json& raw_user_llm, const std::string& active_profile,
                                                const std::string& name) {
    if (!raw_user_llm.is_object()) return std::nullopt;
    const auto profiles = raw_user_llm.find("profiles");
    if (profiles == raw_user_llm.end() || !profiles->is_object() || !profiles->contains(name)) return std::nullopt;
    ordered_json remaining = ordered_json::object();
    for (const auto& [key, value] : profiles->items()) {
        if (key != name) remaining[key] = value;
    }
    ordered_json section = raw_user_llm;
    std::string new_active = active_profile;
    // With profiles a, b and c and b active, deleting b makes a active, since ordered_json keeps
    // insertion order. Deleting the sole entry leaves the active name empty.
    if (active_profile == name) new_active = remaining.empty() ? std::string() : remaining.begin().key();
    section["active_profile"] = new_active;
    section["profiles"] = std::move(remaining);
    return section;
}

// ---- ProfileListModel -----------------------------------------------------------------------------

ProfileListModel::ProfileListModel(QObject* parent) : QAbstractListModel(parent) {}

int ProfileListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a row has no children, so a valid parent answers 0.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfileListModel::data(const QModelIndex& index, int role) const {
    // Turns away an invalid index, one of another model and a row past the end, which keeps the
    // unchecked subscript below in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return row.name;
        case ModelRole: return row.model;
        case ActiveRole: return row.active;
        default: return {};
    }
}

QHash<int, QByteArray> ProfileListModel::roleNames() const {
    return {{NameRole, "name"}, {ModelRole, "model"}, {ActiveRole, "active"}};
}

void ProfileListModel::set_rows(std::vector<Row> rows) {
    // The rows must change between the two reset calls: attached views drop what they know of the
    // old rows and read everything again, so selections and persistent indexes do not survive.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ---- ModelSelector --------------------------------------------------------------------------------

ModelSelector::ModelSelector(config::ConfigManager& config, Callbacks callbacks, QObject* parent)
    : QObject(parent), config_(config), callbacks_(std::move(callbacks)), profiles_(this) {
    // Nobody can be connected yet, so this emit reaches no one; the call is here to give the
    // getters values from the start.
    refresh();
}

QString ModelSelector::buttonText() const { return qstr(selector_button_text(state_.current_model_name)); }
QString ModelSelector::currentProfile() const { return qstr(state_.current_profile); }

void ModelSelector::refresh() {
    state_ = load_model_profiles(config_);
    update_list();
    Q_EMIT profilesChanged();
}

// Works from state_ alone and does not look at filter_: setFilter() hands its text in, and a call
// without an argument lists every profile.
void ModelSelector::update_list(const QString& filter) {
    std::vector<ProfileListModel::Row> rows;
    for (std::size_t i = 0; i < state_.available_profiles.size(); ++i) {
        const std::string& name = state_.available_profiles[i];
        if (!profile_matches(name, sstr(filter))) continue;
        // The built-in defaults have one name and no models, so the index can run past models; the
        // name then stands in.
        const std::string model = i < state_.models.size() ? state_.models[i] : name;
        rows.push_back({qstr(name), qstr(profile_model_line(model)), name == state_.current_profile});
    }
    profiles_.set_rows(std::move(rows));
}

void ModelSelector::toggleMenu(int windowWidth, int windowHeight) {
    if (menu_open_) {
        closeMenu();
        return;
    }
    // Each opening starts with an empty search and edit mode off. The position is computed from
    // the size passed now and stays until the menu is opened again.
    filter_.clear();
    edit_mode_ = false;
    update_list();
    menu_ = dropdown_position(windowWidth, windowHeight);
    menu_open_ = true;
    Q_EMIT menuChanged();
}

void ModelSelector::closeMenu() {
    if (!menu_open_) return;
    menu_open_ = false;
    Q_EMIT menuChanged();
}

void ModelSelector::setFilter(const QString& text) {
    filter_ = text;
    update_list(text);
    Q_EMIT menuChanged();
}

void ModelSelector::toggleEditMode() {
    edit_mode_ = !edit_mode_;
    update_list();
    Q_EMIT menuChanged();
}

void ModelSelector::activate(const QString& name) {
    if (edit_mode_) return;
    selectProfile(name);
}

void ModelSelector::selectProfile(const QString& qname) {
    const std::string name = sstr(qname);
    if (name == state_.current_profile) return;  // the menu stays open
    try {
        // Closed before the write, so that the menu is gone as well when saving throws and the
        // error is shown.
        closeMenu();
        config_.set("llm.active_profile", name, /*save=*/true);
        // Comes before the callbacks, so that what they read from this object is already the new
        // profile.
        refresh();
        if (callbacks_.show_snackbar) {
            callbacks_.show_snackbar(qstr(t("settings.messages.model_changed", std::nullopt, {{"name", name}})));
        }
        if (callbacks_.on_model_changed) callbacks_.on_model_changed(name);
    } catch (const std::exception& e) {
        if (callbacks_.show_error) {
            callbacks_.show_error(qstr(t("settings.messages.model_change_failed", std::nullopt, {{"error", e.what()}})));
        }
    }
}

void ModelSelector::requestDelete(const QString& name) {
    pending_delete_ = name;
    Q_EMIT pendingDeleteChanged();
}

void ModelSelector::cancelDelete() {
    pending_delete_.clear();
    Q_EMIT pendingDeleteChanged();
}

void ModelSelector::confirmDelete() {
    // Copied first, because cancelDelete() clears the member. The pending state is thus reset
    // before the deletion runs, and a confirmation with nothing pending ends after that.
    const std::string name = sstr(pending_delete_);
    cancelDelete();
    if (!name.empty()) delete_profile(name);
}

void ModelSelector::delete_profile(const std::string& name) {
    try {
        if (state_.available_profiles.size() <= 1) {
            if (callbacks_.show_snackbar) callbacks_.show_snackbar(qstr(t("toolbar.cannot_delete_last_model")));
            return;
        }
        const auto llm = config_.llm();
        // The count above comes from the snapshot, this lookup from the configuration itself: a
        // name that is no longer there ends the call quietly.
        if (!llm.find_profile(name)) return;
        ordered_json raw = config_.get_raw_user_config();
        ordered_json raw_llm = raw.contains("llm") && raw["llm"].is_object() ? raw["llm"] : ordered_json::object();
        // When the user's layer has no profiles object, the ones config_.llm() reports are copied
        // in; otherwise llm_section_without() would not find the name and nothing would be
        // deleted.
        if (!raw_llm.contains("profiles") || !raw_llm["profiles"].is_object()) {
            raw_llm["profiles"] = llm.to_json().value("profiles", ordered_json::object());
        }
        const auto section = llm_section_without(raw_llm, llm.active_profile, name);
        if (!section) return;
        const bool was_active = llm.active_profile == name;
        config_.set("llm", *section, /*save=*/true);
        // Has to follow the write, since clients that reload earlier would still find the deleted
        // profile.
        if (callbacks_.reload_llm_clients) callbacks_.reload_llm_clients();
        state_ = load_model_profiles(config_);
        if (was_active) Q_EMIT profilesChanged();
        edit_mode_ = false;
        update_list();
        Q_EMIT profilesChanged();
        closeMenu();
        // closeMenu() emits nothing when the menu is already shut, so the end of edit mode needs
        // its own signal.
        Q_EMIT menuChanged();
        if (callbacks_.show_snackbar) {
            callbacks_.show_snackbar(qstr(t("toolbar.model_deleted", std::nullopt, {{"name", name}})));
        }
    } catch (const std::exception& e) {
        if (callbacks_.show_error) {
            callbacks_.show_error(qstr(t("toolbar.delete_model_failed", std::nullopt, {{"error", e.what()}})));
        }
    }
}

}  // namespace tovalin::gui
