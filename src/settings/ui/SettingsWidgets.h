#pragma once

#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/TextStyle.h"
#include "storage/WorkspaceEnums.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

class QFrame;

namespace nimbra {

class ActivityIndicator;

// The small pieces the settings pages share: plain-text labels in a text style and a colour that
// follows the theme, status dots, the readiness indicator, buttons that never take Return from the
// window's "完成", and thin dividers.
namespace settingsUi {

// Secondary at a lower opacity: paths and other technical details.
QColor tertiaryColor();

// A tooltip that shows outside text (a path, a name) as it is: Qt renders a tooltip that looks
// like HTML as rich text, so the text is escaped into a paragraph that keeps its spaces.
QString plainToolTip(const QString &text);

} // namespace settingsUi

// A plain-text label in one text style and one colour role (or the tertiary colour), kept in that
// colour when the theme changes.
class SettingsLabel : public QLabel {
    Q_OBJECT
public:
    SettingsLabel(const QString &text, TextStyle style, ColorRole role, QWidget *parent = nullptr);

    void setColorRole(ColorRole role);
    ColorRole colorRole() const { return m_role; }
    // Paths and codes: the tertiary colour instead of the role's.
    void setTertiary(bool tertiary);
    void setSelectable(bool selectable);

private:
    void refreshColor();

    ColorRole m_role;
    bool m_tertiary = false;
};

// A filled circle of a given diameter in green or orange (or another role).
class StatusDot : public QWidget {
    Q_OBJECT
public:
    StatusDot(int diameter, ColorRole role, QWidget *parent = nullptr);
    void setColorRole(ColorRole role);
    ColorRole colorRole() const { return m_role; }
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    ColorRole m_role;
};

// A capability's readiness: a small spinner while it is checked, else a 7-px dot (green when
// ready, orange when not), followed by its text. One accessible element named by the text.
class ReadinessLabel : public QWidget {
    Q_OBJECT
public:
    explicit ReadinessLabel(QWidget *parent = nullptr);
    void setReadiness(CapabilityReadiness readiness);
    CapabilityReadiness readiness() const { return m_readiness; }
    QString text() const;

private:
    CapabilityReadiness m_readiness = CapabilityReadiness::checking;
    ActivityIndicator *m_spinner;
    StatusDot *m_dot;
    SettingsLabel *m_text;
};

// A push button with an optional leading symbol in the text colour. Never an auto-default: Return
// belongs to the window's "完成". `&` in the text stays a literal ampersand.
class SettingsButton : public QPushButton {
    Q_OBJECT
public:
    SettingsButton(const QString &text, const QString &symbol, QWidget *parent = nullptr);
    void setDestructive(bool destructive);
    QString symbol() const { return m_symbol; }

private:
    void refreshLook();

    QString m_symbol;
    bool m_destructive = false;
};

// The trailing place of a card's row where a button gives way to a spinner, or to nothing once
// its work is done. It keeps the height of the tallest thing it may hold, so the row, and the page
// below it, stay where they are when the button hides.
class ActionSlot : public QWidget {
    Q_OBJECT
public:
    explicit ActionSlot(QWidget *parent = nullptr);
    void addWidget(QWidget *widget);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int heldHeight() const;

    QList<QWidget *> m_widgets;
};

namespace settingsUi {
// A thin horizontal divider.
QFrame *divider(QWidget *parent);
} // namespace settingsUi

} // namespace nimbra
