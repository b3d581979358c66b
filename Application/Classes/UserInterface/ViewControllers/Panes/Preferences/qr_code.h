#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

// The account codes of the preferences: QR symbols of raw bytes at the lowest error
// correction, the smallest version that holds them and the mask the standard's penalty
// rule picks, drawn without a quiet zone.
namespace QRCode {

// Dark (true) or light modules, row by row; `width` modules a side.
struct Symbol {
    int width = 0;
    std::vector<std::uint8_t> modules;
    bool isDark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)] != 0; }
    // Overwrites the modules (the code may stand for a secret).
    void wipe();
};

// Every byte is data, zero bytes included. Null for an empty payload or one too long.
std::optional<Symbol> encodeData(const QByteArray& payload);

// A square image of moduleSize pixels per module, dark modules in the colour and light
// ones white; a null image for an empty symbol.
QImage renderSymbol(const Symbol& symbol, int moduleSize, const QColor& dark);

// The main green the codes are drawn in.
QColor codeColor();

// The be-added payload: one byte per pair of hexadecimal digits of the key (a pair that is
// not hexadecimal counts as 0), the nickname's UTF-8 length (low 8 bits) and its bytes.
QByteArray beAddedPayload(const QString& publicKey, const QString& nickname);

// Overwrites the bytes in place, where the compiler cannot drop it.
void wipeBytes(void* data, std::size_t size);
void wipeImage(QImage& image);

}  // namespace QRCode

// Shows one QR image at its own size, and forgets (and overwrites) it when cleared.
class QRCodeImageView : public QWidget {
public:
    explicit QRCodeImageView(QWidget* parent = nullptr);
    ~QRCodeImageView() override;

    // Takes the image over; nothing else keeps a copy of its pixels.
    void setImage(QImage&& image);
    const QImage& image() const { return image_; }
    bool hasImage() const { return !image_.isNull(); }
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};
