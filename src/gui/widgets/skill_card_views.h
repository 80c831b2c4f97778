/*
 * Holds the state that QML binds to for three kinds of card. Each view has a single `changed`
 * signal as the NOTIFY of its properties, so one emission makes QML read them all again, whichever
 * value moved. The step list is the exception: it is a list model with row notifications of its
 * own, reached through a CONSTANT pointer. Call and run views both start out as "running", and
 * later calls from the renderer or writes from QML move them on.
 */
#pragma once
// View-models of the cards inside a running reply: a coloured notice, a tool call and a skill run
// with live step rows. The streaming renderer drives them through the snake_case operations; the
// QML components read the properties.

#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

// The two colours have no setter and no field. They share their NOTIFY signal with `kind`, so
// bindings to them follow a new kind only when `changed` is emitted.
class SystemMessageView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString textColor READ textColor NOTIFY changed)
    Q_PROPERTY(QString backgroundColor READ backgroundColor NOTIFY changed)

public:
    explicit SystemMessageView(QObject* parent = nullptr);
    QString message() const { return message_; }
    void setMessage(const QString& message);
    QString kind() const { return kind_; }
    void setKind(const QString& kind);
    QString textColor() const;
    QString backgroundColor() const;

Q_SIGNALS:
    void changed();

private:
    QString message_;
    QString kind_ = QStringLiteral("info");
};

// Stores just the name, the status and the result. Title, icon, colours and texts have no field,
// so their getters have to work them out on each read, and a change to one of the three stored
// values can alter several of them at once.
class SkillCallView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString skillName READ skillName WRITE setSkillName NOTIFY changed)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY changed)
    Q_PROPERTY(QVariant result READ result WRITE setResult NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString color READ color NOTIFY changed)
    Q_PROPERTY(QString titleColor READ titleColor NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit SkillCallView(QObject* parent = nullptr);
    QString skillName() const { return skill_name_; }
    void setSkillName(const QString& name);
    QString status() const { return status_; }
    void setStatus(const QString& status);
    QVariant result() const { return result_; }
    void setResult(const QVariant& result);

    QString title() const;
    QString icon() const;
    QString color() const;
    QString titleColor() const;
    QString resultText() const;  // "" when no result box is shown
    QString errorText() const;   // "" when no error line is shown

Q_SIGNALS:
    void changed();

private:
    // The result in the form that skill_call_result_text() and skill_call_error_text() take as
    // their second argument; nullopt stands for no result.
    std::optional<std::string> result_text() const;

    QString skill_name_;
    QString status_ = QStringLiteral("running");
    // Default-constructed, and so an invalid QVariant, until a result is set.
    QVariant result_;
};

// One row per step a skill run reported, in arrival order.
class SkillStepModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SkillExecutionView")

public:
    struct Step {
        int number = 0;
        std::string tool;
        std::string status;
        std::string signal;
        std::string summary;
        // nullopt when the caller gave no time, which stays distinct from a step of 0 ms.
        // addStep() has no parameter for it, and no role exposes it or the timestamp; C++ code
        // reads both through steps().
        std::optional<double> elapsed_ms;
        QDateTime timestamp;
    };
    // Starts above Qt::UserRole to keep clear of Qt's built-in roles: NumberRole is 257, ToolRole
    // 258 and so on up to BadgeColorRole at 267. A new role also needs a name in roleNames()
    // before a QML delegate can use it.
    enum Roles {
        NumberRole = Qt::UserRole + 1,
        ToolRole,
        StatusRole,
        SignalRole,
        SummaryRole,
        StatusIconRole,
        StatusColorRole,
        // A step with an empty signal has no badge, so a row carries this flag beside the three
        // badge values.
        HasBadgeRole,
        BadgeTextRole,
        BadgeBackgroundRole,
        BadgeColorRole,
    };
    explicit SkillStepModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The one public way to change the rows. Qt needs the insertion announced around the change to
    // the vector, or attached views lose track of the row count.
    void append(Step step);
    // Refers to the model's own vector: a later append() may reallocate it, so keep no element
    // reference across one.
    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// QML can write the name and the expanded flag, but `status` is read-only to it.
class SkillExecutionView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString skillName READ skillName WRITE setSkillName NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString stepsTitle READ stepsTitle NOTIFY changed)
    Q_PROPERTY(QString stepsSubtitle READ stepsSubtitle NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
    Q_PROPERTY(tovalin::gui::SkillStepModel* steps READ steps CONSTANT)
    Q_PROPERTY(bool resultVisible READ resultVisible NOTIFY changed)
    Q_PROPERTY(QString finalResponse READ finalResponse NOTIFY changed)
    Q_PROPERTY(QStringList statItems READ statItems NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit SkillExecutionView(QObject* parent = nullptr);

    // The renderer's operations.
    void add_step(int step_number, std::string tool_name, std::string status, std::string signal = {},
                  std::string summary = {}, std::optional<double> elapsed_ms = std::nullopt);
    void set_final_result(const nlohmann::ordered_json& result);

    // The same for QML and tests: a result given as a map or as JSON text.
    Q_INVOKABLE void addStep(int stepNumber, const QString& toolName, const QString& status,
                             const QString& signal = {}, const QString& summary = {});
    Q_INVOKABLE void setFinalResult(const QVariant& result);

    QString skillName() const { return skill_name_; }
    void setSkillName(const QString& name);
    QString status() const { return status_; }
    QString title() const;
    QString icon() const;
    QString statusText() const;
    QString statusColor() const;
    QString stepsTitle() const;
    QString stepsSubtitle() const;
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    // Points at a member, so the model lives exactly as long as this view and must not be deleted
    // by a caller. That fixed address is what lets the property be CONSTANT.
    SkillStepModel* steps() { return &steps_; }
    bool resultVisible() const { return result_visible_; }
    QString finalResponse() const { return final_response_; }
    QStringList statItems() const { return stat_items_; }
    QString errorText() const { return error_text_; }
    // Not a Q_PROPERTY, so QML cannot bind to it.
    QDateTime startTime() const { return start_time_; }

Q_SIGNALS:
    void changed();

private:
    QString skill_name_;
    QDateTime start_time_;
    QString status_ = QStringLiteral("running");
    QString steps_title_;  // the final title once the result is in; until then the plain one
    bool expanded_ = true;
    SkillStepModel steps_;
    // Kept apart from the texts below, which can all be empty even for a finished run.
    bool result_visible_ = false;
    QString final_response_;
    QStringList stat_items_;
    QString error_text_;
};

}  // namespace tovalin::gui
