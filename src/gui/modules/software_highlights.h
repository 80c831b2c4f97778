#pragma once
// Material's hover, focus and press highlight (its ripple) as the software scene graph can draw it.
//
// The ripple animates its own scene graph nodes, and the software renderer lays out a node that changes
// by itself from its parent node's state when it has recorded one; the ripple's parent is a plain node,
// of which it records none, so the highlight was drawn with no position and no clip: in the window's
// top-left corner, and nothing at the control. Where the window is drawn in software, each ripple a
// pointer or the keyboard comes near is hidden before it is first drawn, and a rectangle drawn by
// QML's own means (SoftwareHighlight.qml) shows the same colour at the ripple's place while the ripple
// would show: hovered, focused or pressed. The expanding wave of a press is not drawn (a press shows
// the highlight a shade stronger).
//
//   SoftwareHighlights { }   // once, anywhere in the window's scene

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQmlComponent;

namespace tovalin::gui {

// Whether the windows still to be made (and those made) are drawn by the software scene graph.
bool scene_graph_is_software();

class SoftwareHighlights : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit SoftwareHighlights(QQuickItem* parent = nullptr);
    ~SoftwareHighlights() override;

    // The ripples among the children and grandchildren of `item` (and of its ancestors), drawn in
    // software from now on. Answer how many were taken over.
    int take_over_ripples_in(QQuickItem* item);
    int take_over_ripples_near(QQuickItem* item);

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QQuickWindow* window);
    bool take_over(QQuickItem* ripple);

    QPointer<QQuickWindow> window_;
    QQmlComponent* highlight_ = nullptr;
};

}  // namespace tovalin::gui
