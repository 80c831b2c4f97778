#include "gui/modules/software_highlights.h"

#include <QEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <vector>

namespace tovalin::gui {
namespace {

constexpr const char* kTakenOver = "_tovalinHighlightTakenOver";
// The items looked through below the item with the keyboard (a long chat list is not walked whole).
constexpr std::size_t kMostItemsBelowFocus = 2000;

bool is_ripple(const QQuickItem* item) { return item->inherits("QQuickMaterialRipple"); }

// The visible items under `scene_pos`, at any depth (an item of no size is looked into, not taken: a
// plain container). Not only the topmost: a layer over the whole window may lie above the controls.
void items_at(QQuickItem* item, QPointF scene_pos, std::vector<QQuickItem*>& out) {
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        const QPointF p = child->mapFromScene(scene_pos);
        const bool sized = child->width() > 0 && child->height() > 0;
        const bool inside = p.x() >= 0 && p.y() >= 0 && p.x() < child->width() && p.y() < child->height();
        if (sized && !inside) continue;
        if (inside) out.push_back(child);
        items_at(child, scene_pos, out);
    }
}

}  // namespace

bool scene_graph_is_software() {
    // Chosen by the program (scene_graph_choice.h), by the user's QT_QUICK_BACKEND (which the static
    // graphicsApi() does not tell before a window is made), or by Qt for the windows made so far.
    const QString backend = qEnvironmentVariable("QT_QUICK_BACKEND");
    return QQuickWindow::graphicsApi() == QSGRendererInterface::Software || backend == QLatin1String("software") ||
           QQuickWindow::sceneGraphBackend() == QLatin1String("software");
}

SoftwareHighlights::SoftwareHighlights(QQuickItem* parent) : QQuickItem(parent) {}

SoftwareHighlights::~SoftwareHighlights() {
    if (window_) window_->removeEventFilter(this);
}

void SoftwareHighlights::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange) watch(data.window);
}

void SoftwareHighlights::watch(QQuickWindow* window) {
    if (window_) {
        window_->removeEventFilter(this);
        disconnect(window_, nullptr, this, nullptr);
    }
    window_ = window;
    if (!window_ || !scene_graph_is_software()) return;
    window_->installEventFilter(this);
    connect(window_, &QQuickWindow::activeFocusItemChanged, this, [this]() {
        QQuickItem* focus = window_ ? window_->activeFocusItem() : nullptr;
        if (!focus) return;
        take_over_ripples_near(focus);
        // A view that has the keyboard highlights its current row's control (a list of choices).
        std::vector<QQuickItem*> below{focus};
        for (std::size_t i = 0; i < below.size() && below.size() < kMostItemsBelowFocus; ++i) {
            for (QQuickItem* child : below[i]->childItems()) {
                if (is_ripple(child)) take_over(child);
                else below.push_back(child);
            }
        }
    });
}

bool SoftwareHighlights::eventFilter(QObject* watched, QEvent* event) {
    // Before the window hands the pointer to its items: the ripple under it is taken over before it
    // shows (a hover or a press starts its animation).
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::HoverMove:
        case QEvent::HoverEnter:
        case QEvent::TouchBegin:
            if (const auto* pointer = dynamic_cast<QSinglePointEvent*>(event); pointer && window_) {
                std::vector<QQuickItem*> under;
                items_at(window_->contentItem(), pointer->scenePosition(), under);
                for (QQuickItem* item : under) take_over_ripples_in(item);
            }
            break;
        default: break;
    }
    return QQuickItem::eventFilter(watched, event);
}

int SoftwareHighlights::take_over_ripples_in(QQuickItem* item) {
    // A control's ripple is its background, or a child of its background or of its indicator.
    int taken = 0;
    for (QQuickItem* child : item->childItems()) {
        if (is_ripple(child)) taken += take_over(child);
        for (QQuickItem* grandchild : child->childItems())
            if (is_ripple(grandchild)) taken += take_over(grandchild);
    }
    return taken;
}

int SoftwareHighlights::take_over_ripples_near(QQuickItem* item) {
    int taken = 0;
    for (QQuickItem* at = item; at; at = at->parentItem()) taken += take_over_ripples_in(at);
    return taken;
}

bool SoftwareHighlights::take_over(QQuickItem* ripple) {
    if (ripple->property(kTakenOver).toBool()) return false;
    QQmlEngine* engine = qmlEngine(this);
    if (!engine) return false;
    if (!highlight_) highlight_ = new QQmlComponent(engine, QUrl(QStringLiteral("qrc:/Tovalin/Gui/SoftwareHighlight.qml")), this);
    ripple->setProperty(kTakenOver, true);
    ripple->setVisible(false);
    // The ripple's colour, clip radius and control are read once (they tell no change): a control's
    // colours follow the theme, which is set at start.
    auto* control = ripple->property("anchor").value<QQuickItem*>();
    if (!control) control = ripple->parentItem();
    const QVariantMap properties{
        {QStringLiteral("ripple"), QVariant::fromValue(ripple)},
        {QStringLiteral("control"), QVariant::fromValue(control)},
        {QStringLiteral("tint"), ripple->property("color")},
        {QStringLiteral("rippleRadius"), ripple->property("clipRadius")},
    };
    QObject* made = highlight_->createWithInitialProperties(properties, engine->rootContext());
    auto* highlight = qobject_cast<QQuickItem*>(made);
    if (!highlight) {
        qWarning("SoftwareHighlight.qml: %s", qPrintable(highlight_->errorString()));
        delete made;
        return false;
    }
    // It goes with the ripple's parent, drawn where the ripple would be.
    highlight->setParent(ripple->parentItem());
    highlight->setParentItem(ripple->parentItem());
    highlight->stackAfter(ripple);
    return true;
}

}  // namespace tovalin::gui
