/*
 * Builds a card of four preference controls and keeps them in step with the workspace settings. A
 * user's choice goes from the control into a copy of the stored preferences, back through the
 * setter, and then refresh redraws all four controls from what the settings hold. A change made
 * elsewhere arrives by preferencesChanged and takes the same refresh. The controls keep no state
 * of their own that counts; the settings object must outlive this widget because it is held by
 * plain pointer.
 */
#include "settings/ui/GeneralSettingsSection.h"

#include "chat/WorkspaceSettings.h"
#include "design/DisplayTexts.h"
#include "design/Theme.h"
#include "settings/ui/SegmentedPicker.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// Position of a value in allCases, which is also its row in a picker filled from allCases in the
// same order. A value not in the list gives the list's size, one past the last row.
template<typename E>
int indexIn(E value)
{
    const auto cases = allCases<E>();
    return int(std::find(cases.begin(), cases.end(), value) - cases.begin());
}

QIcon swatch(BrandAccent accent)
{
    const qreal ratio = 2;
    // The pixmap has 18 by 18 real pixels for a 9 by 9 icon, so it stays sharp on a high-density
    // screen. Once the ratio is set, the painter works in the 9 by 9 logical units.
    QPixmap pixmap(QSize(9, 9) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so the corners around the dot must be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(nimbraDesign::accentColor(accent));
    painter.drawEllipse(QRectF(0, 0, 9, 9));
    return QIcon(pixmap);
}

// Puts the label at the leading edge and the control at the trailing one. The row is created
// without a parent, so the caller has to add it to a layout that takes it over.
QHBoxLayout *labelled(QLabel *label, QWidget *control)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(control);
    label->setBuddy(control);
    // The label is a separate widget, so a screen reader needs its text repeated as the control's
    // own name.
    control->setAccessibleName(label->text());
    return row;
}

} // namespace

GeneralSettingsSection::GeneralSettingsSection(WorkspaceSettings *settings, QWidget *parent)
    : QWidget(parent), m_settings(settings)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    auto *card = new SettingsCard(QStringLiteral("外观与操作"), QStringLiteral("macwindow"), this);
    card->setObjectName(QStringLiteral("appearanceCard"));
    page->addWidget(card);

    const TextStyle body = TextStyle::body;
    m_appearance = new SegmentedPicker(card);
    m_appearance->setObjectName(QStringLiteral("appearancePicker"));
    // Segments are added in allCases order because both the activated handler and refresh
    // translate by index alone. Sorting or skipping an entry here would store the wrong value.
    for (AppAppearance each : allCases<AppAppearance>())
        m_appearance->addSegment(toRaw(each), appAppearance::displayName(each));
    m_appearance->setMaximumWidth(300);
    card->addRow(labelled(new SettingsLabel(QStringLiteral("外观"), body, ColorRole::primary, card),
                          m_appearance));
    card->addRow(settingsUi::divider(card));

    m_accent = new QComboBox(card);
    m_accent->setObjectName(QStringLiteral("accentPicker"));
    m_accent->setIconSize(QSize(9, 9));
    for (BrandAccent each : allCases<BrandAccent>())
        m_accent->addItem(swatch(each), brandAccent::displayName(each), toRaw(each));
    card->addRow(labelled(
            new SettingsLabel(QStringLiteral("强调色"), body, ColorRole::primary, card), m_accent));
    card->addRow(settingsUi::divider(card));

    m_timestamps = new QCheckBox(QStringLiteral("显示消息时间"), card);
    m_timestamps->setObjectName(QStringLiteral("timestampsToggle"));
    card->addRow(m_timestamps, Qt::AlignLeft);
    card->addRow(settingsUi::divider(card));

    m_sendKey = new QComboBox(card);
    m_sendKey->setObjectName(QStringLiteral("sendKeyPicker"));
    for (SendKeyBehavior each : allCases<SendKeyBehavior>())
        m_sendKey->addItem(sendKeyBehavior::displayName(each), toRaw(each));
    card->addRow(labelled(
            new SettingsLabel(QStringLiteral("发送快捷键"), body, ColorRole::primary, card),
            m_sendKey));

    // Writes only on the user's choice, each with only its own field replaced.
    connect(m_appearance, &SegmentedPicker::activated, this, [this](int index) {
        // Works on a full copy so that the fields owned by other controls go back unchanged.
        WorkspacePreferences preferences = m_settings->preferences();
        preferences.appearance = allCases<AppAppearance>()[size_t(index)];
        m_settings->setPreferences(preferences);
        refresh();
    });
    // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex, so
    // refresh cannot start another write.
    connect(m_accent, &QComboBox::activated, this, [this](int index) {
        WorkspacePreferences preferences = m_settings->preferences();
        preferences.accent = allCases<BrandAccent>()[size_t(index)];
        m_settings->setPreferences(preferences);
        refresh();
    });
    // clicked, unlike toggled, stays silent when refresh calls setChecked.
    connect(m_timestamps, &QCheckBox::clicked, this, [this](bool checked) {
        WorkspacePreferences preferences = m_settings->preferences();
        preferences.showTimestamps = checked;
        m_settings->setPreferences(preferences);
        refresh();
    });
    connect(m_sendKey, &QComboBox::activated, this, [this](int index) {
        WorkspacePreferences preferences = m_settings->preferences();
        preferences.sendKeyBehavior = allCases<SendKeyBehavior>()[size_t(index)];
        m_settings->setPreferences(preferences);
        refresh();
    });
    connect(settings, &WorkspaceSettings::preferencesChanged, this,
            &GeneralSettingsSection::refresh);
    // The first fill: until here the controls show their defaults and not the stored preferences.
    refresh();
}

void GeneralSettingsSection::refresh()
{
    const WorkspacePreferences &preferences = m_settings->preferences();
    m_appearance->setCurrentIndex(indexIn(preferences.appearance));
    // The blockers last until the end of the method, so moving the controls to the stored values
    // sends no change signals from them.
    const QSignalBlocker accentBlocker(m_accent);
    m_accent->setCurrentIndex(indexIn(preferences.accent));
    const QSignalBlocker timestampBlocker(m_timestamps);
    m_timestamps->setChecked(preferences.showTimestamps);
    const QSignalBlocker sendKeyBlocker(m_sendKey);
    m_sendKey->setCurrentIndex(indexIn(preferences.sendKeyBehavior));
}

} // namespace nimbra
