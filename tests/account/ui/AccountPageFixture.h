#pragma once

#include "account/AccountHarness.h"

#include "account/ui/AccountSyncSettingsPage.h"
#include "design/Theme.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace nimbra::test {

// The account page over a real controller and the stand-in account service. The sync action
// records its runs and, unless told to hold them, ends them at once; a held run ends when the
// test calls its `done`.
class AccountPageFixture {
public:
    AccountPageFixture() : account(harness.make()) { }

    std::unique_ptr<AccountSyncSettingsPage> makePage()
    {
        auto page = std::make_unique<AccountSyncSettingsPage>(
                account,
                [this](std::function<void()> done) {
                    ++syncRuns;
                    if (beforeSyncEnds)
                        beforeSyncEnds();
                    if (holdSync)
                        heldSync.append(std::move(done));
                    else if (done)
                        done();
                },
                [this] { return selectedConversation; });
        page->resize(640, 900);
        page->show();
        return page;
    }

    // Starts the hub and registers the owner; the owner's computer is the only device.
    void signIn()
    {
        ASSERT_TRUE(harness.startHub(account));
        ASSERT_TRUE(harness.signIn(account, true));
    }

    // Pairs a phone with a fresh code and reloads the device list.
    void pairPhone(HubPeer &phone, const QString &name, const QStringList &capabilities)
    {
        bool made = false;
        account.createPairingCode([&] { made = true; });
        ASSERT_TRUE(waitUntil([&] { return made; }, 15000));
        ASSERT_TRUE(account.pairingCode().has_value());
        ASSERT_TRUE(phone.pair(account.pairingCode()->code, name, capabilities));
        AccountHarness::await([&](auto done) { account.refreshDevices(done); });
    }

    AccountHarness harness;
    AccountSyncController &account;
    int syncRuns = 0;
    bool holdSync = false;
    QList<std::function<void()>> heldSync;
    std::function<void()> beforeSyncEnds;
    std::optional<QUuid> selectedConversation;
};

inline const QStringList agentPhone
        = {QStringLiteral("chat"), QStringLiteral("sync"), QStringLiteral("agent")};

template<typename T = QWidget>
T *child(const QWidget &root, const char *name)
{
    auto *found = root.findChild<T *>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << "no " << name;
    return found;
}

inline bool shown(const QWidget &root, const char *name)
{
    const QWidget *widget = child(root, name);
    return widget && widget->isVisibleTo(&root);
}

inline QString labelText(const QWidget &root, const char *name)
{
    const QLabel *label = child<QLabel>(root, name);
    return label ? label->text() : QString();
}

inline QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The text of the label that names a control for assistive technology (on Linux a combo box's
// name is its current text, and its label comes through this relation).
inline QString accessibleLabel(QWidget *widget)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    if (!accessible)
        return {};
    const auto labels = accessible->relations(QAccessible::Label);
    return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
}

// Types text into a field as an input method commits it (how Chinese is typed).
inline void type(QWidget *field, const QString &text)
{
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(field, &commit);
}

// Every label under `root` that shows text is plain text.
inline void expectPlainLabels(const QWidget &root)
{
    for (const QLabel *label : root.findChildren<QLabel *>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }
}

} // namespace nimbra::test
