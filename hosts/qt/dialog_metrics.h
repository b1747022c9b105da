// Dialog units to pixels, as the Windows dialog manager converts them: a horizontal unit is a
// quarter of the dialog font's average character width, a vertical unit an eighth of its
// height. Measuring the font that Qt actually uses keeps the layout in proportion with the
// text, whatever font the system substitutes.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>

#include "resources/layouts.h"

namespace vkt3 {

struct DialogBaseUnits {
    int charWidth = 0;   // average width of the 52 Latin letters, rounded
    int charHeight = 0;  // the font's height: ascent plus descent
};

// The layout's font at its size in points; the system's sans-serif when that font is not
// installed.
QFont DialogFont(const vkt3::DialogLayout& layout);

DialogBaseUnits MeasureBaseUnits(const QFontMetrics& metrics);

// Each value is converted on its own and rounded, as MapDialogRect does.
int HorizontalPixels(int units, const DialogBaseUnits& base);
int VerticalPixels(int units, const DialogBaseUnits& base);
QRect DialogRect(int x, int y, int width, int height, const DialogBaseUnits& base);

}  // namespace vkt3
