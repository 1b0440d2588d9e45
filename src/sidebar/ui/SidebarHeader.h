#pragma once

#include <QPixmap>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace nimbra {

class ConversationListModel;
class GlassButton;
class PlainButton;

// The top of the sidebar: the brand header (icon, "Nimbra", "你的本地 AI", the "选择" button that
// switches multi-select mode) with the wide "新对话" button, and under it the search field whose
// text is the list's search text, with its clear button while there is text. Ctrl+N is the
// window's own command for a new conversation, so the button registers no shortcut of its own
// (two would make the key ambiguous).
class SidebarHeader : public QWidget {
    Q_OBJECT
public:
    explicit SidebarHeader(ConversationListModel &conversations, QWidget *parent = nullptr);

    QLineEdit *searchField() const { return m_search; }

    // The application's icon at `size` logical pixels, or a drawn stand-in when it has none.
    static QPixmap appIcon(int size, qreal devicePixelRatio, int cornerRadius = 8);

private:
    void refreshSearch();

    ConversationListModel &m_conversations;
    PlainButton *m_select = nullptr;
    GlassButton *m_newConversation = nullptr;
    QWidget *m_searchBox = nullptr;
    QLineEdit *m_search = nullptr;
    PlainButton *m_clear = nullptr;
};

} // namespace nimbra
