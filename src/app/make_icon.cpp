// Draws the window icon (256 x 256 PNG) at build time: a rounded blue tile with a white speech bubble
// holding three dots. Run as `tovalin_make_icon <out.png>`; no window system is needed.

#include <cstdio>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    constexpr int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient tile(0, 0, size, size);
        tile.setColorAt(0, QColor(0x42, 0xA5, 0xF5));  // BLUE_400
        tile.setColorAt(1, QColor(0x15, 0x65, 0xC0));  // BLUE_800
        p.setPen(Qt::NoPen);
        p.setBrush(tile);
        p.drawRoundedRect(QRectF(8, 8, size - 16, size - 16), 56, 56);

        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(48, 60, 160, 112), 36, 36);
        QPainterPath tail;
        tail.moveTo(84, 160);
        tail.lineTo(72, 204);
        tail.lineTo(124, 166);
        tail.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(bubble.united(tail));

        p.setBrush(QColor(0x15, 0x65, 0xC0));
        for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(92 + i * 36, 116), 12, 12);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
