/*
 * Builds the cloud API page: a picker for the answer source and, for a provider other than the
 * local one, a card to enter, save, test and delete its key and model name. Edits and clicks go
 * straight to CloudSettings, which holds the state. Its change signals lead back to small refresh
 * methods, each of which reads the settings again and updates one part of the page. The
 * constructor connects these signals and then runs every refresh method once, so the page starts
 * out in step with the settings.
 */
#include "settings/ui/CloudAPISettingsView.h"

#include "design/ActivityIndicator.h"
#include "design/SymbolIcons.h"
#include "design/SymbolTextLabel.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "chat/CloudSettings.h"
#include "settings/ui/SegmentedPicker.h"
#include "settings/ui/SettingsCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// Makes a small wrapping label. Plain text matters for the status line, which is built here too:
// its wording comes from the settings at run time, and any markup in it is shown as typed instead
// of being rendered.
QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    textStyle::follow(label, TextStyle::caption);
    return label;
}

// Makes a push button with an object name by which it can be looked up.
QPushButton *button(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *result = new QPushButton(text, parent);
    result->setObjectName(objectName);
    // Return belongs to the default button of whatever dialog holds the page.
    result->setAutoDefault(false);
    return result;
}

// Shown while the local provider is selected; refreshProvider() picks between this text and the
// next.
const QString localCaption
        = QStringLiteral("使用已安装在这台电脑上的模型，不发送聊天到模型服务商。");
// Shown for every provider other than the local one.
const QString cloudCaption
        = QStringLiteral("启用后，聊天内容会发送给所选服务商；费用和数据处理规则由该服务商决定。");

} // namespace

// Lays out both cards, connects them and fills them. The settings pointer is stored and used at
// once, so it must not be null and has to outlive the page, whose handlers call it on each edit
// and click.
CloudAPISettingsView::CloudAPISettingsView(CloudSettings *settings, QWidget *parent)
    : QWidget(parent), m_settings(settings)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);

    // Answer source.
    m_sourceCard = new SettingsCard(QStringLiteral("回答来源"), QStringLiteral("network"), this);
    m_sourceCard->setObjectName(QStringLiteral("sourceCard"));
    auto *pickerRow = new QHBoxLayout;
    m_pickerLabel = new QLabel(QStringLiteral("日常回答来源"), m_sourceCard);
    m_pickerLabel->setTextFormat(Qt::PlainText);
    m_picker = new SegmentedPicker(m_sourceCard);
    m_picker->setObjectName(QStringLiteral("providerPicker"));
    m_picker->setAccessibleName(m_pickerLabel->text());
    m_pickerLabel->setBuddy(m_picker);
    // Segments follow allCases order, and both the activated handler and refreshProvider() turn an
    // index into a provider, or back, by position. Skipping or reordering a provider here would
    // make a click select a different one.
    for (CloudAIProvider provider : allCases<CloudAIProvider>())
        m_picker->addSegment(cloudAIProvider::id(provider), cloudAIProvider::displayName(provider));
    pickerRow->addWidget(m_pickerLabel);
    pickerRow->addWidget(m_picker, 1);
    m_sourceCard->addRow(pickerRow);
    m_sourceCaption = caption(QString(), m_sourceCard);
    m_sourceCaption->setObjectName(QStringLiteral("sourceCaption"));
    m_sourceCard->addRow(m_sourceCaption);
    page->addWidget(m_sourceCard);

    // The provider's connection.
    m_connectionCard = new SettingsCard(QString(), QStringLiteral("key.fill"), this);
    m_connectionCard->setObjectName(QStringLiteral("connectionCard"));
    m_keyField = new QLineEdit(m_connectionCard);
    m_keyField->setObjectName(QStringLiteral("apiKeyField"));
    // Shows typed characters as masks instead of the key itself.
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setAccessibleName(QStringLiteral("API 密钥"));
    m_connectionCard->addRow(m_keyField);
    // This label and the note after it appear only while a key is stored; refreshSavedKey()
    // switches them together.
    m_savedKeyLabel = new SymbolTextLabel(QStringLiteral("checkmark.shield.fill"),
                                          QStringLiteral("API 密钥已保存"), m_connectionCard);
    m_savedKeyLabel->setObjectName(QStringLiteral("savedKeyLabel"));
    m_savedKeyLabel->setTextStyle(TextStyle::caption, QFont::DemiBold);
    m_savedKeyLabel->setColorRole(ColorRole::green);
    m_connectionCard->addRow(m_savedKeyLabel);
    m_savedKeyNote = caption(
            QStringLiteral(
                    "保存后输入框会安全清空，但连接仍然有效。输入新密钥并再次保存即可替换。"),
            m_connectionCard);
    m_savedKeyNote->setObjectName(QStringLiteral("savedKeyNote"));
    m_connectionCard->addRow(m_savedKeyNote);
    m_modelField = new QLineEdit(m_connectionCard);
    m_modelField->setObjectName(QStringLiteral("modelNameField"));
    m_modelField->setPlaceholderText(QStringLiteral("模型名称"));
    m_modelField->setAccessibleName(QStringLiteral("模型名称"));
    m_connectionCard->addRow(m_modelField);

    auto *buttons = new QHBoxLayout;
    m_saveButton = button(QStringLiteral("保存"), QStringLiteral("saveButton"), m_connectionCard);
    m_testButton
            = button(QStringLiteral("保存并测试"), QStringLiteral("testButton"), m_connectionCard);
    m_testingIndicator = new ActivityIndicator(ActivityIndicator::Size::small, m_connectionCard);
    m_testingIndicator->setObjectName(QStringLiteral("testingIndicator"));
    m_testingIndicator->setAccessibleName(QStringLiteral("正在测试 API"));
    m_deleteButton = button(QStringLiteral("删除密钥"), QStringLiteral("deleteKeyButton"),
                            m_connectionCard);
    buttons->addWidget(m_saveButton);
    buttons->addWidget(m_testButton);
    buttons->addWidget(m_testingIndicator);
    // The stretch keeps the delete button at the far right, apart from save and test. It also
    // takes up the room that comes free when the testing indicator is hidden.
    buttons->addStretch(1);
    buttons->addWidget(m_deleteButton);
    m_connectionCard->addRow(buttons);

    m_statusLabel = caption(QString(), m_connectionCard);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // Lets the user select and copy the message, for example to report a failed test.
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_connectionCard->addRow(m_statusLabel);
    m_keyringNote = new SymbolTextLabel(
            QStringLiteral("lock.shield"),
            QStringLiteral("密钥只保存在系统密钥环，不写入聊天记录、备份或账户同步。"),
            m_connectionCard);
    m_keyringNote->setObjectName(QStringLiteral("keyringNote"));
    m_keyringNote->setTextStyle(TextStyle::caption);
    m_keyringNote->setColorRole(ColorRole::secondary);
    m_keyringNote->setWordWrap(true);
    m_connectionCard->addRow(m_keyringNote);
    page->addWidget(m_connectionCard);

    // Every write goes through the settings; the page shows what comes back.
    connect(m_picker, &SegmentedPicker::activated, this, [this](int index) {
        m_settings->selectCloudProvider(allCases<CloudAIProvider>()[size_t(index)]);
        refreshProvider(); // the same provider again changes nothing, but the segment resets
    });
    // QLineEdit emits textEdited only for edits by the user, not for setText(), so
    // refreshKeyField() can write the field without sending the text back to the settings.
    connect(m_keyField, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_settings->setCloudAPIKeyDraft(text); });
    // The same holds for the model name and refreshModelField().
    connect(m_modelField, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_settings->setCloudModelName(text); });
    // The return value is dropped on purpose: the page shows the outcome from the status text,
    // which arrives through cloudAPIStatusChanged.
    connect(m_saveButton, &QPushButton::clicked, this,
            [this] { (void)m_settings->saveCloudAPISettings(); });
    connect(m_testButton, &QPushButton::clicked, this,
            [this] { m_settings->testCloudAPIConnection(); });
    connect(m_deleteButton, &QPushButton::clicked, this,
            [this] { m_settings->deleteCloudAPIKey(); });

    // The title, the saved-key lines and the status are all read again for the new provider. The
    // key draft and the model name have signals of their own and are not read here.
    connect(settings, &CloudSettings::cloudProviderChanged, this, [this] {
        refreshProvider();
        refreshSavedKey();
        refreshStatus();
    });
    // Refreshes the saved-key lines as well as the field, so the placeholder and the notes match
    // the stored key whenever the draft changes.
    connect(settings, &CloudSettings::cloudAPIKeyDraftChanged, this, [this] {
        refreshKeyField();
        refreshSavedKey();
    });
    // A save or a deletion changes the stored key together with the status text.
    connect(settings, &CloudSettings::cloudAPIStatusChanged, this, [this] {
        refreshStatus();
        refreshSavedKey();
    });
    connect(settings, &CloudSettings::cloudModelNameChanged, this,
            &CloudAPISettingsView::refreshModelField);
    connect(settings, &CloudSettings::isTestingCloudAPIChanged, this,
            &CloudAPISettingsView::refreshTesting);
    // Icons and palettes hold fixed colours, so a theme change has to set them again.
    connect(&Theme::shared(), &Theme::changed, this, &CloudAPISettingsView::refreshColors);

    // First fill, since the signals report later changes only. Each of these calls needs the
    // widgets made above.
    refreshProvider();
    refreshKeyField();
    refreshSavedKey();
    refreshModelField();
    refreshTesting();
    refreshStatus();
    refreshColors();
}

// Chooses the colour by looking for the words for "invalid" and "failed" in the status text:
// "连接失败" gives orange, while any other text, an empty one included, gives the secondary colour.
// The wording of the status is therefore part of the contract: a new failure message without
// either word would look like an ordinary note.
ColorRole CloudAPISettingsView::statusColorRole(const QString &status)
{
    if (status.contains(u"无效") || status.contains(u"失败"))
        return ColorRole::orange;
    return ColorRole::secondary;
}

// Brings the picker, the caption and the connection card in line with the selected provider. It
// also runs straight after a click, so the picker shows what the settings hold even if they did
// not accept the choice.
void CloudAPISettingsView::refreshProvider()
{
    const CloudAIProvider provider = m_settings->cloudProvider();
    const auto cases = allCases<CloudAIProvider>();
    // The provider's position in allCases is its segment number: the first case gives 0.
    m_picker->setCurrentIndex(int(std::find(cases.begin(), cases.end(), provider) - cases.begin()));
    const bool local = provider == CloudAIProvider::local;
    m_sourceCaption->setText(local ? localCaption : cloudCaption);
    m_connectionCard->setTitle(cloudAIProvider::displayName(provider) + QStringLiteral(" 连接"));
    // The whole card is hidden for the local provider, which needs no key; the title set just
    // before is then out of sight.
    m_connectionCard->setVisible(!local);
}

void CloudAPISettingsView::refreshKeyField()
{
    // Writes only on a difference, because setText() moves the cursor to the end and clears the
    // undo history. While the user types in the middle of a key, the draft comes back equal and
    // the cursor stays put; when the settings empty the draft, the texts differ and the field is
    // cleared.
    if (m_keyField->text() != m_settings->cloudAPIKeyDraft())
        m_keyField->setText(m_settings->cloudAPIKeyDraft());
}

void CloudAPISettingsView::refreshSavedKey()
{
    // Only the presence of a hint counts here; its content is not displayed.
    const bool saved = m_settings->savedCloudAPIKeyHint().has_value();
    m_keyField->setPlaceholderText(saved ? QStringLiteral("输入新密钥可替换已保存的密钥")
                                         : QStringLiteral("API 密钥"));
    m_savedKeyLabel->setVisible(saved);
    m_savedKeyNote->setVisible(saved);
}

void CloudAPISettingsView::refreshModelField()
{
    // Compares first for the same reason as the key field: an echo of the user's own typing must
    // not move the cursor.
    if (m_modelField->text() != m_settings->cloudModelName())
        m_modelField->setText(m_settings->cloudModelName());
}

// Blocks a second test while one is running and shows the indicator for that time; the other
// buttons are not touched.
void CloudAPISettingsView::refreshTesting()
{
    const bool testing = m_settings->isTestingCloudAPI();
    m_testButton->setEnabled(!testing);
    m_testingIndicator->setVisible(testing);
}

void CloudAPISettingsView::refreshStatus()
{
    const QString &status = m_settings->cloudAPIStatus();
    m_statusLabel->setText(status);
    // An empty status hides the label, so it leaves no blank row in the card.
    m_statusLabel->setVisible(!status.isEmpty());
    applyColorRole(m_statusLabel, statusColorRole(status));
}

// Applies the colours that depend on the theme; runs at construction and after each theme change.
void CloudAPISettingsView::refreshColors()
{
    const QColor primary = colorForRole(ColorRole::primary);
    // The icon is made for one given colour, so it is made anew rather than recoloured.
    m_saveButton->setIcon(SymbolIcons::icon(QStringLiteral("lock.fill"), primary));
    m_testButton->setIcon(SymbolIcons::icon(QStringLiteral("bolt.horizontal"), primary));
    applyColorRole(m_deleteButton, ColorRole::red);
    for (QLabel *label : {m_sourceCaption, m_savedKeyNote})
        applyColorRole(label, ColorRole::secondary);
    // The status colour depends on its text as well as on the theme, so the choice is left to
    // refreshStatus().
    refreshStatus();
}

} // namespace nimbra
