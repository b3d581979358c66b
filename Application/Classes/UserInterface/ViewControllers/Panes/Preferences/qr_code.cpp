/*
 * Turns a byte payload into a QR module grid through libqrencode, draws that grid into a plain RGB
 * image, and shows the image in a widget that sizes itself to it. The grid, the library's own
 * buffer and every image the widget drops are zeroed before release, since the payload may carry a
 * key. Callers encode with encodeData, render with renderSymbol and hand the image to
 * QRCodeImageView::setImage, which takes it over. The widget overwrites its pixels when cleared,
 * when given a new image and when destroyed.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include "UserInterface/Controls/color_extensions.h"

#include <QPaintEvent>
#include <QPainter>

#include <qrencode.h>

#include <cstring>
#include <limits>
#include <memory>

namespace QRCode {

void wipeBytes(void* data, std::size_t size)
{
    if (!data || size == 0) return;
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void wipeImage(QImage& image)
{
    // A null image has no pixels to overwrite. The image always ends null, so callers can rely on
    // it being empty afterwards.
    if (image.isNull()) return;
    // bits() would copy a shared image first; only an image of our own is overwritten.
    if (image.isDetached()) wipeBytes(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
    image = QImage();
}

void Symbol::wipe()
{
    // The bytes are zeroed first, because clear() alone would leave them in the vector's freed
    // storage.
    wipeBytes(modules.data(), modules.size());
    modules.clear();
    width = 0;
}

// The payload goes in at error correction level L.
std::optional<Symbol> encodeData(const QByteArray& payload)
{
    // libqrencode takes the length as an int, so a longer payload is refused rather than
    // truncated.
    if (payload.isEmpty() || payload.size() > std::numeric_limits<int>::max()) return std::nullopt;
    // Version 0 asks for the smallest version that holds the bytes; all of them go in 8-bit
    // mode, so zero bytes are data like any other.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.constData()),
                          0, QR_ECLEVEL_L),
        [](QRcode* encoded) {
            // This deleter runs on every return path, including the early return below, so the
            // library's module buffer is zeroed before QRcode_free releases it.
            if (!encoded) return;
            if (encoded->data && encoded->width > 0)
                wipeBytes(encoded->data, static_cast<std::size_t>(encoded->width) * static_cast<std::size_t>(encoded->width));
            QRcode_free(encoded);
        });
    if (!code || code->width <= 0) return std::nullopt;
    Symbol symbol;
    symbol.width = code->width;
    const std::size_t count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.modules.resize(count);
    // Bit 0 of each libqrencode byte is the dark/light flag. The other bits carry module metadata,
    // so only bit 0 is kept.
    for (std::size_t i = 0; i < count; ++i) symbol.modules[i] = code->data[i] & 1u;
    return symbol;
}

QColor codeColor()
{
    return ColorExtensions::colorWithHex(QStringLiteral("#77BE36"));
}

// For example, width 21 and moduleSize 4 give an 84×84 image, and a dark module at (2, 3) fills
// rows 12–15 and columns 8–11.
QImage renderSymbol(const Symbol& symbol, int moduleSize, const QColor& dark)
{
    if (symbol.width <= 0 || moduleSize <= 0) return {};
    const int side = symbol.width * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRgb darkPixel = dark.rgb();
    for (int y = 0; y < symbol.width; ++y) {
        for (int x = 0; x < symbol.width; ++x) {
            if (!symbol.isDark(x, y)) continue;
            for (int row = y * moduleSize; row < (y + 1) * moduleSize; ++row) {
                // Format_RGB32 stores one QRgb per pixel, so a scan line can be written as a QRgb
                // array.
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
                for (int column = x * moduleSize; column < (x + 1) * moduleSize; ++column) line[column] = darkPixel;
            }
        }
    }
    return image;
}

QByteArray beAddedPayload(const QString& publicKey, const QString& nickname)
{
    QByteArray payload;
    // An odd trailing digit is dropped. For example, "0aZZ1" gives 2 pairs: "0a" becomes 10, "ZZ"
    // is not hex and becomes 0, and "1" is ignored.
    const qsizetype pairs = publicKey.size() / 2;
    // The reservation allows up to 3 UTF-8 bytes per UTF-16 unit of the nickname.
    payload.reserve(pairs + 1 + nickname.size() * 3);
    for (qsizetype i = 0; i < pairs; ++i) {
        bool ok = false;
        const uint value = publicKey.mid(i * 2, 2).toUInt(&ok, 16);
        payload.append(static_cast<char>(ok ? (value & 0xFFu) : 0u));
    }
    const QByteArray name = nickname.toUtf8();
    // The length byte wraps: a 300-byte name writes 44 (300 & 0xFF).
    payload.append(static_cast<char>(static_cast<std::size_t>(name.size()) & 0xFFu));
    payload.append(name);
    return payload;
}

}  // namespace QRCode

QRCodeImageView::QRCodeImageView(QWidget* parent) : QWidget(parent)
{
    // This is left off, so Qt prepares the background before each paint instead of assuming the
    // image covers the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QRCodeImageView::~QRCodeImageView()
{
    // The pixels are overwritten before the widget and its image are released.
    clear();
}

void QRCodeImageView::setImage(QImage&& image)
{
    // The old pixels are zeroed before they are replaced, so no dropped image keeps the code in
    // memory.
    QRCode::wipeImage(image_);
    image_ = std::move(image);
    // The fixed size follows the image, and collapses to 0×0 for a null image.
    setFixedSize(image_.isNull() ? QSize(0, 0) : image_.size());
    update();
}

void QRCodeImageView::clear()
{
    // This wipes the pixels but keeps the fixed size; paintEvent then draws nothing.
    QRCode::wipeImage(image_);
    update();
}

void QRCodeImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), image_);
}
