// Draws the skins' images into a folder: simple vector artwork of our own,
// made at build time so that the sources hold no binary images.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

const QColor kBrand(0x1E, 0x9E, 0x5A);     // product green
const QColor kBrandDark(0x16, 0x7A, 0x45);
const QColor kInk(0x5B, 0x67, 0x78);

// The premultiplied format with a transparent fill leaves every pixel no shape covers see-through,
// so rounded corners and the space around rings blend with what the skin draws beneath.
QImage Canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The folder is joined with "/" as given. A false return, for a bad folder or a failed encode,
// stops main's chain of saves.
bool Save(const QImage& image, const QString& folder, const QString& name) {
    return image.save(folder + "/" + name, "PNG");
}

// A padlock on a rounded square: the program icon.
QImage Icon(int size) {
    QImage image = Canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is a fraction of the side, so one drawing serves both sizes main asks
    // for; at 32 the corner radius is 0.22 × 32 = 7.04 pixels.
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(kBrand);
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    QPen shackle(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap);
    p.setPen(shackle);
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, so 180 * 16 sweeps the top half. The box runs from x
    // 0.32 to 0.68 with centre y 0.16 + 0.20 = 0.36, so the arc ends where the two legs start; the
    // legs reach 0.46, below the body's top at 0.44, leaving no gap.
    p.drawArc(QRectF(s * 0.32, s * 0.16, s * 0.36, s * 0.40), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.32, s * 0.36), QPointF(s * 0.32, s * 0.46));
    p.drawLine(QPointF(s * 0.68, s * 0.36), QPointF(s * 0.68, s * 0.46));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(s * 0.22, s * 0.44, s * 0.56, s * 0.40), s * 0.06, s * 0.06);
    // The keyhole in the darker green: a circle of radius 0.06 at the centre and a slot 0.06 wide
    // (0.47 to 0.53) hanging from 0.62 to 0.74.
    p.setBrush(kBrandDark);
    p.drawEllipse(QPointF(s * 0.5, s * 0.60), s * 0.06, s * 0.06);
    p.drawRect(QRectF(s * 0.47, s * 0.62, s * 0.06, s * 0.12));
    return image;
}

// A Windows icon file holding one PNG image.
bool SaveIco(const QImage& image, const QString& path) {
    // The image is encoded to memory first because the directory entry must carry the PNG's byte
    // size before the data follows.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return false;
    QByteArray ico;
    // Little-endian, low byte first: 22 is written as 0x16, 0x00.
    auto u16 = [&ico](unsigned v) { ico.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
    u16(0); u16(1); u16(1);  // reserved, type icon, one image
    // One byte cannot hold 256 or more, and a size byte of 0 stands for 256 in an icon entry; the
    // 48-pixel icon main passes writes 48.
    ico.append(char(image.width() >= 256 ? 0 : image.width()));
    ico.append(char(image.height() >= 256 ? 0 : image.height()));
    ico.append(char(0)).append(char(0));  // no palette, reserved
    u16(1); u16(32);                      // planes, bits per pixel
    // The 16 entry bytes are width, height, palette, reserved, planes (2), bits (2), data size (4)
    // and data offset (4).
    u32(static_cast<unsigned>(png.size()));
    u32(22);                              // header 6 + one entry 16
    ico.append(png);
    QFile file(path);
    // False when the file cannot be opened or fewer bytes than built were written.
    return file.open(QIODevice::WriteOnly) && file.write(ico) == ico.size();
}

QImage Logo() {
    // The 28-pixel icon at y 2 leaves 2 pixels above and below in the 32-pixel strip. The text box
    // starts at x 34, 6 pixels past the icon, and its width 78 reaches the right edge at 112.
    QImage image = Canvas(112, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(QPointF(0, 2), Icon(28));
    QFont font("WenQuanYi Micro Hei");
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(34, 0, 78, 32), Qt::AlignLeft | Qt::AlignVCenter, "zorq");
    return image;
}

// Option indicators: normal, hot (pointer over it) and pushed or selected.
QImage Radio(int state) {
    QImage image = Canvas(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // State 0 gets the grey ring; 1, 2 and any other value get the brand ring, and only 2 adds the
    // centre dot, 7 pixels wide and centred on 8.
    const QColor ring = state == 0 ? QColor(0xA8, 0xB1, 0xBD) : kBrand;
    p.setPen(QPen(ring, 1.6));
    p.setBrush(Qt::white);
    // The box is inset 1.2 so half the 1.6-wide pen (0.8) still falls inside the 16-pixel canvas.
    p.drawEllipse(QRectF(1.2, 1.2, 13.6, 13.6));
    if (state == 2) {
        p.setPen(Qt::NoPen);
        p.setBrush(kBrand);
        p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
    }
    return image;
}

QImage Scroll() {
    QImage image = Canvas(8, 40);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xB9, 0xC2, 0xCC));
    p.drawRoundedRect(QRectF(1, 1, 6, 38), 3, 3);
    return image;
}

QImage Help() {
    QImage image = Canvas(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kInk, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    QPainterPath hook;
    hook.moveTo(5.6, 6.2);
    hook.cubicTo(5.6, 3.4, 10.4, 3.4, 10.4, 6.2);
    hook.cubicTo(10.4, 8.0, 8.0, 8.0, 8.0, 10.0);
    p.drawPath(hook);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(8.0, 12.4), 1.0, 1.0);
    return image;
}

QImage Cart() {
    QImage image = Canvas(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kInk, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath basket;
    basket.moveTo(1, 2);
    basket.lineTo(3.4, 2);
    basket.lineTo(5, 10);
    basket.lineTo(13, 10);
    basket.lineTo(14.6, 4.5);
    basket.lineTo(4, 4.5);
    p.drawPath(basket);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(6, 13), 1.3, 1.3);
    p.drawEllipse(QPointF(12, 13), 1.3, 1.3);
    return image;
}

// The tab bar's surface: laid over a tab button's background colour except
// for a strip at the bottom, so that colour reads as the selected-tab mark.
QImage TabFace() {
    // Unlike Canvas this uses the plain ARGB format and is filled completely with an opaque
    // colour, so no pixel is transparent.
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(QColor(0xF3, 0xF5, 0xF8));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the target folder. A wrong count exits with 2, set apart from the 1
    // for a write failure.
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeSkinArt FOLDER\n");
        return 2;
    }
    // Set before the application object is built, since Qt picks its platform plugin then.
    // Offscreen lets drawing and text rendering run with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QImage icon = Icon(32);
    // The && chain stops at the first save that fails, so later images are not written and main
    // exits with 1.
    bool ok = Save(icon, folder, "zorq icon.png") && SaveIco(Icon(48), folder + "/zorq icon.ico") &&
              Save(Logo(), folder, "zorq logo.png") && Save(Radio(0), folder, "radio.png") &&
              Save(Radio(1), folder, "radio_h.png") && Save(Radio(2), folder, "radio_p.png") &&
              Save(Scroll(), folder, "scroll.png") && Save(Help(), folder, "lb_help.png") &&
              Save(Cart(), folder, "lb_buy_online.png") && Save(TabFace(), folder, "tab_face.png");
    if (!ok) {
        std::fprintf(stderr, "MakeSkinArt: cannot write the images into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
