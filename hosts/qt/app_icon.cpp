/*
 * Builds the application's QIcon from the linked-in .ico bytes, read from memory by Qt's ICO image
 * reader, with each readable image becoming one pixmap.
 */
#include "hosts/qt/app_icon.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPixmap>

#include "hosts/qt/app_icon_data.h"

namespace vkt3 {

QIcon AppIcon() {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(kAppIconBytes),
                                               static_cast<qsizetype>(kAppIconSize));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QIcon icon;
    // One pixmap per size in the file.
    for (int i = 0; i < reader.imageCount(); ++i) {
        // A failed jump ends the loop and keeps the images read so far; an image that reads as
        // null is skipped.
        if (!reader.jumpToImage(i)) break;
        const QImage image = reader.read();
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

}  // namespace vkt3
