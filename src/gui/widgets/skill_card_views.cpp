/*
 * Keeps the state behind system messages and skill cards and turns it into texts, icon names and
 * colours for QML. Most of the look is worked out on each read from the stored kind, status or
 * result, so a setter only has to store its value and emit `changed`. SkillExecutionView owns a
 * SkillStepModel: add_step appends to it while a skill runs, and set_final_result settles the
 * status and fills the result panel. Steps arriving after that are still listed.
 */
#include "gui/widgets/skill_card_views.h"

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/skill_cards.h"
#include "utils/text.h"

namespace tovalin::gui {

// ---- SystemMessageView ----------------------------------------------------------------------------

SystemMessageView::SystemMessageView(QObject* parent) : QObject(parent) {}

// An equal value returns early, so a binding that writes the same text again does not make the
// view read everything anew.
void SystemMessageView::setMessage(const QString& message) {
    if (message == message_) return;
    message_ = message;
    Q_EMIT changed();
}

void SystemMessageView::setKind(const QString& kind) {
    if (kind == kind_) return;
    kind_ = kind;
    Q_EMIT changed();
}

// Both colours derive from the kind at each read, so there is no cached colour to renew in
// setKind.
QString SystemMessageView::textColor() const { return qstr(system_message_colors(sstr(kind_)).text); }
QString SystemMessageView::backgroundColor() const { return qstr(system_message_colors(sstr(kind_)).background); }

// ---- SkillCallView --------------------------------------------------------------------------------

SkillCallView::SkillCallView(QObject* parent) : QObject(parent) {}

void SkillCallView::setSkillName(const QString& name) {
    if (name == skill_name_) return;
    skill_name_ = name;
    Q_EMIT changed();
}

void SkillCallView::setStatus(const QString& status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT changed();
}

// Unlike the other setters this one does not compare, so each assignment signals, even of an equal
// value.
void SkillCallView::setResult(const QVariant& result) {
    result_ = result;
    Q_EMIT changed();
}

// An unset or null value means there is no result, which is kept apart from a result whose text is
// empty.
std::optional<std::string> SkillCallView::result_text() const {
    if (!result_.isValid() || result_.isNull()) return std::nullopt;
    return sstr(result_.toString());
}

QString SkillCallView::title() const { return qstr(skill_call_title(sstr(skill_name_))); }
QString SkillCallView::icon() const { return qstr(skill_call_look(sstr(status_)).icon); }
QString SkillCallView::color() const { return qstr(skill_call_look(sstr(status_)).color); }
QString SkillCallView::titleColor() const { return qstr(skill_call_look(sstr(status_)).title_color); }
// The status goes along with the result, as it takes part in deciding whether there is a text to
// show. No text becomes an empty string, so QML gets a string in either case; errorText does the
// same.
QString SkillCallView::resultText() const { return qstr(skill_call_result_text(sstr(status_), result_text()).value_or("")); }
QString SkillCallView::errorText() const { return qstr(skill_call_error_text(sstr(status_), result_text()).value_or("")); }

// ---- SkillStepModel -------------------------------------------------------------------------------

SkillStepModel::SkillStepModel(QObject* parent) : QAbstractListModel(parent) {}

int SkillStepModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(steps_.size());
}

QVariant SkillStepModel::data(const QModelIndex& index, int role) const {
    // Besides the row's range this checks that the index belongs to this model and has no parent,
    // so the access below stays within `steps_`.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Step& s = steps_[static_cast<std::size_t>(index.row())];
    // Worked out once ahead of the switch because four roles need it; a signal may have no badge.
    const auto badge = signal_badge(s.signal);
    switch (role) {
        case NumberRole: return s.number;
        case Qt::DisplayRole:
        case ToolRole: return qstr(s.tool);
        case StatusRole: return qstr(s.status);
        case SignalRole: return qstr(s.signal);
        case SummaryRole: return qstr(step_summary_text(s.summary));
        case StatusIconRole: return qstr(step_status_icon(s.status));
        case StatusColorRole: return qstr(step_status_color(s.status));
        case HasBadgeRole: return badge.has_value();
        case BadgeTextRole: return badge ? qstr(badge->text) : QString();
        // Without a badge the colour roles still return a colour name, so a delegate can bind to
        // them without asking hasBadge first.
        case BadgeBackgroundRole: return badge ? qstr(badge->background) : QStringLiteral("TRANSPARENT");
        case BadgeColorRole: return badge ? qstr(badge->color) : QStringLiteral("TRANSPARENT");
        default: return {};
    }
}

QHash<int, QByteArray> SkillStepModel::roleNames() const {
    return {{NumberRole, "number"},          {ToolRole, "tool"},
            {StatusRole, "status"},          {SignalRole, "signal"},
            {SummaryRole, "summary"},        {StatusIconRole, "statusIcon"},
            {StatusColorRole, "statusColor"}, {HasBadgeRole, "hasBadge"},
            {BadgeTextRole, "badgeText"},    {BadgeBackgroundRole, "badgeBackground"},
            {BadgeColorRole, "badgeColor"}};
}

void SkillStepModel::append(Step step) {
    // The new row's number is the size before the insertion: with three steps present, rows 0 to
    // 2, the new one is row 3. It must be announced before the vector grows, so that views never
    // see a count that disagrees with the signals.
    const int row = static_cast<int>(steps_.size());
    beginInsertRows({}, row, row);
    steps_.push_back(std::move(step));
    endInsertRows();
}

// ---- SkillExecutionView ---------------------------------------------------------------------------

SkillExecutionView::SkillExecutionView(QObject* parent)
    : QObject(parent), start_time_(QDateTime::currentDateTime()), steps_(this) {}

void SkillExecutionView::setSkillName(const QString& name) {
    if (name == skill_name_) return;
    skill_name_ = name;
    Q_EMIT changed();
}

// `status` is the step's own and does not touch the card's `status_`, so a failed step does not
// end the card; only set_final_result does that.
void SkillExecutionView::add_step(int step_number, std::string tool_name, std::string status, std::string signal,
                                  std::string summary, std::optional<double> elapsed_ms) {
    steps_.append({step_number, std::move(tool_name), std::move(status), std::move(signal), std::move(summary),
                   elapsed_ms, QDateTime::currentDateTime()});
    // A finished card keeps listing late steps but no longer opens for them.
    if (status_ == QLatin1String("running")) expanded_ = true;
    // Needed even if the card was open already, because stepsSubtitle counts the steps and the
    // model's own signals do not announce it.
    Q_EMIT changed();
}

void SkillExecutionView::set_final_result(const nlohmann::ordered_json& result) {
    // Built before any member is touched, so an exception here leaves the card as it was.
    const SkillResultPanel panel = build_skill_result_panel(result);
    status_ = panel.success ? QStringLiteral("success") : QStringLiteral("error");
    // Holds the count at this moment; steps that come later show in stepsSubtitle, not in this
    // title.
    steps_title_ = qstr(steps_final_title(steps_.steps().size()));
    expanded_ = true;
    final_response_ = qstr(panel.final_response);
    // A second result replaces the figures of the first instead of adding to them.
    stat_items_.clear();
    for (const auto& item : panel.stats) stat_items_.push_back(qstr(item));
    error_text_ = qstr(panel.error);
    result_visible_ = true;
    // One signal after all fields are set, so that no binding reads the new status with the old
    // texts.
    Q_EMIT changed();
}

// The entry for Qt strings; it passes no elapsed time, so the step gets add_step's default.
void SkillExecutionView::addStep(int stepNumber, const QString& toolName, const QString& status,
                                 const QString& signal, const QString& summary) {
    add_step(stepNumber, sstr(toolName), sstr(status), sstr(signal), sstr(summary));
}

void SkillExecutionView::setFinalResult(const QVariant& result) {
    // A string is taken as JSON text and parsed; other values, such as a map from QML, are
    // converted to JSON directly.
    if (result.typeId() == QMetaType::QString) {
        // A result that is not JSON leaves the card as it is.
        if (auto parsed = utils::json_parse(sstr(result.toString()))) set_final_result(*parsed);
        return;
    }
    set_final_result(variant_to_json(result));
}

QString SkillExecutionView::title() const { return qstr(t("chat.running_skill", std::nullopt, {{"name", sstr(skill_name_)}})); }

// `steps_title_` stays empty until the final result arrives, and the general title stands in until
// then.
QString SkillExecutionView::stepsTitle() const { return steps_title_.isEmpty() ? qstr(t("chat.steps_title")) : steps_title_; }

// Any status but these two, an empty one included, shows as running. statusText and statusColor
// split the same way, so a new status has to be added to all three.
QString SkillExecutionView::icon() const {
    if (status_ == QLatin1String("success")) return QStringLiteral("check_circle");
    if (status_ == QLatin1String("error")) return QStringLiteral("error");
    return QStringLiteral("hourglass_empty");
}

QString SkillExecutionView::statusText() const {
    if (status_ == QLatin1String("success")) return qstr(t("chat.skill_done"));
    if (status_ == QLatin1String("error")) return qstr(t("chat.skill_failed"));
    return qstr(t("chat.skill_running"));
}

QString SkillExecutionView::statusColor() const {
    if (status_ == QLatin1String("success")) return QStringLiteral("GREEN");
    if (status_ == QLatin1String("error")) return QStringLiteral("RED");
    return QStringLiteral("ORANGE");
}

QString SkillExecutionView::stepsSubtitle() const { return qstr(steps_subtitle(steps_.steps().size())); }

// For changes from outside; add_step and set_final_result write `expanded_` themselves and
// announce it with their own `changed`. The early return also keeps a two-way binding from
// signalling back and forth.
void SkillExecutionView::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    Q_EMIT changed();
}

}  // namespace tovalin::gui
