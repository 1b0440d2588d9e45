#pragma once

#include <QPlainTextEdit>
#include <QWidget>

class QCheckBox;
class QGraphicsOpacityEffect;

namespace nimbra {

class SettingsLabel;
class WorkspaceSettings;

// A plain-text editor that holds at most `limit` Unicode scalars. What is typed, pasted, dropped
// or committed by an input method is cut to the room left, so an insertion never pushes existing
// text out at the end.
class BoundedTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    BoundedTextEdit(qsizetype limit, QWidget *parent = nullptr);
    qsizetype limit() const { return m_limit; }
    // How many scalars an insertion in place of the selection may add.
    qsizetype room() const;
    // The text as typed. toPlainText() would turn no-break spaces into spaces and line
    // separators into line breaks; only the breaks between paragraphs become "\n" here.
    QString text() const;

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // 170 px at the usual text size, in proportion at a larger one.
    void refreshMinimumHeight();

    qsizetype m_limit;
};

// The "记忆" section: the memory switch and the memory basket with its counter.
class MemorySettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit MemorySettingsSection(WorkspaceSettings *settings, QWidget *parent = nullptr);

private:
    void refresh();
    void refreshEditor();

    WorkspaceSettings *m_settings;
    QCheckBox *m_toggle;
    SettingsLabel *m_toggleCaption;
    SettingsLabel *m_counter;
    BoundedTextEdit *m_editor;
    QGraphicsOpacityEffect *m_dimming;
    bool m_writing = false;
};

} // namespace nimbra
