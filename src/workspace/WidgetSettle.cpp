#include "workspace/WidgetSettle.h"

#include <QLayout>
#include <QWidget>

#include <algorithm>

namespace nimbra {

int settleWidgetHeight(QWidget *widget, int width)
{
    // Each pass lets one level of text views fit their height to the width they were given.
    constexpr int passes = 6;
    for (int pass = 0; pass < passes; ++pass) {
        if (QLayout *layout = widget->layout())
            layout->activate();
        const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(width)
                                                       : widget->sizeHint().height();
        const int height = std::max(wanted, widget->minimumSizeHint().height());
        if (widget->width() == width && widget->height() == height)
            break;
        widget->resize(width, height);
    }
    return widget->height();
}

} // namespace nimbra
