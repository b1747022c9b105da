/*
 * Converts dialog units to Qt pixels: DialogFont picks the font, MeasureBaseUnits takes the base
 * units from that font's metrics, and the pixel helpers scale each value by them with rounded
 * integer division.
 */
#include "hosts/qt/dialog_metrics.h"

#include <QFontDatabase>
#include <QString>
#include <QStringList>

namespace vkt3 {

namespace {

// Rounds half away from zero, as the system's MulDiv.
int MulDiv(int value, int multiplier, int divisor) {
    // The 64-bit product cannot overflow for int inputs; the negative branch makes rounding
    // symmetric, so -10 units and 10 units differ only in sign.
    const long long product = static_cast<long long>(value) * multiplier;
    const long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor
                                         : -((-product + half) / divisor));
}

}  // namespace

QFont DialogFont(const vkt3::DialogLayout& layout) {
    const QString family = QString::fromUtf8(layout.fontName);
    QFont font;
    if (QFontDatabase::families().contains(family, Qt::CaseInsensitive)) {
        font.setFamily(family);
    } else {
        font.setFamily(QStringLiteral("Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
    }
    font.setPointSize(layout.fontPoints);
    return font;
}

DialogBaseUnits MeasureBaseUnits(const QFontMetrics& metrics) {
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters/26 is twice the average width, so adding 1 and halving rounds it: 390 pixels gives
    // 390/26 = 15, then 16/2 = 8, which is 390/52 = 7.5 rounded up.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int HorizontalPixels(int units, const DialogBaseUnits& base) {
    // Example: 10 units with charWidth 7 is 70/4 = 17.5, which MulDiv rounds to 18.
    return MulDiv(units, base.charWidth, 4);
}

int VerticalPixels(int units, const DialogBaseUnits& base) {
    return MulDiv(units, base.charHeight, 8);
}

QRect DialogRect(int x, int y, int width, int height, const DialogBaseUnits& base) {
    return QRect(HorizontalPixels(x, base), VerticalPixels(y, base), HorizontalPixels(width, base),
                 VerticalPixels(height, base));
}

}  // namespace vkt3
