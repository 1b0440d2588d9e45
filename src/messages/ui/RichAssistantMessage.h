#pragma once

#include "design/UrlOpener.h"
#include "messages/MessageContentParser.h"

#include <QWidget>

#include <memory>
#include <vector>

class QVBoxLayout;

namespace nimbra {

// The text of one assistant reply, drawn as a column of blocks 10 px apart (MessageContentParser):
// - text: inline markdown (InlineMarkdown), selectable, 3-px line spacing, in the font and colour
//   the caller sets on this widget. Links open on a click only for http, https and mailto, through
//   the link opener; other destinations show as plain text.
// - code: a framed block with a header (language upper-cased, or "代码") and a "复制代码" button
//   that puts exactly the code on the clipboard; the body is monospaced, selectable and scrolls
//   sideways instead of wrapping.
// - thinking: a glass panel with a "思考过程" header that shows or hides the verbatim text.
//   Every thinking block starts expanded, and opens again whenever the text changes.
// Nothing of the reply is read as markup: text goes into the views as plain characters.
//
// setText() may be called at every update of a streamed reply: only the blocks that changed are
// touched, and a growing text block re-renders only its last paragraph. Main thread only.
class RichAssistantMessage : public QWidget {
    Q_OBJECT
public:
    explicit RichAssistantMessage(QWidget *parent = nullptr);
    explicit RichAssistantMessage(const QString &text, QWidget *parent = nullptr);
    ~RichAssistantMessage() override;

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    const QList<MessageContentBlock> &blocks() const { return m_blocks; }

    // Where accepted links go; the system's opener by default.
    void setLinkOpener(UrlOpener opener);

    // The view of one block (defined with the views themselves).
    class BlockView;

private:
    std::unique_ptr<BlockView> makeView(const MessageContentBlock &block);
    void openLink(const QUrl &url);

    QString m_text;
    QList<MessageContentBlock> m_blocks;
    std::vector<std::unique_ptr<BlockView>> m_views;
    QVBoxLayout *m_layout;
    UrlOpener m_opener;
};

} // namespace nimbra
