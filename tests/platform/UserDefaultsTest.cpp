/*
 * Exercises a settings store on a scratch file: looking values up, announcing changes and
 * reopening the file. A stored value hides a registered default for the same key, and removing it
 * brings the default back into view. The changed signal follows what a reader of the key would
 * see, not whether something was stored or removed. Values written by one store must reach the
 * next with their types intact.
 */
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace nimbra {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    test::ScratchHome home;
    // Uses home, which must stay declared above it, since members are initialized in the order of
    // declaration.
    QString file = home.filePath(u"config/Nimbra.conf"_qs);
    const QVariantMap defaults = {{u"speechRate"_qs, 0.5},
                                  {u"sendWithEnter"_qs, true},
                                  {u"voice"_qs, u"default"_qs},
                                  {u"launchCount"_qs, 0}};
};

TEST_F(UserDefaultsTest, RegisteredDefaultsStandInUntilAValueIsSet)
{
    UserDefaults store(file);
    EXPECT_FALSE(store.contains(u"voice"_qs));
    EXPECT_FALSE(store.value(u"voice"_qs).isValid());
    store.registerDefaults(defaults);
    EXPECT_TRUE(store.contains(u"voice"_qs));
    EXPECT_EQ(store.string(u"voice"_qs), u"default"_qs);
    EXPECT_EQ(store.number(u"speechRate"_qs), 0.5);
    EXPECT_TRUE(store.boolean(u"sendWithEnter"_qs));

    store.setValue(u"voice"_qs, u"Mei"_qs);
    EXPECT_EQ(store.string(u"voice"_qs), u"Mei"_qs);
    // Registering again never hides a stored value.
    store.registerDefaults({{u"voice"_qs, u"other"_qs}});
    EXPECT_EQ(store.string(u"voice"_qs), u"Mei"_qs);
    // Only the stored value goes. What appears is "other", because the second registration
    // replaced the first default while Mei was hiding it.
    store.remove(u"voice"_qs);
    EXPECT_EQ(store.string(u"voice"_qs), u"other"_qs);
}

TEST_F(UserDefaultsTest, ChangedOnlyOnARealChange)
{
    UserDefaults store(file);
    store.registerDefaults(defaults);
    // Attached after the defaults are registered, so the signals counted below come from the steps
    // alone.
    QSignalSpy spy(&store, &UserDefaults::changed);
    struct Step {
        const char *what;
        std::function<void()> action;
        QString changedKey; // empty: no signal
    };
    // The steps share one store and build on each other, so their order matters: "remove" finds Li
    // stored. Storing true for sendWithEnter is silent because the default already reads true, and
    // so is removing it again; storing false changes what is read.
    const std::vector<Step> steps = {
            {"new value", [&] { store.setValue(u"voice"_qs, u"Mei"_qs); }, u"voice"_qs},
            {"same value", [&] { store.setValue(u"voice"_qs, u"Mei"_qs); }, {}},
            {"other value", [&] { store.setValue(u"voice"_qs, u"Li"_qs); }, u"voice"_qs},
            {"remove", [&] { store.remove(u"voice"_qs); }, u"voice"_qs},
            {"remove again", [&] { store.remove(u"voice"_qs); }, {}},
            {"the default's value", [&] { store.setValue(u"sendWithEnter"_qs, true); }, {}},
            {"removing a stored default", [&] { store.remove(u"sendWithEnter"_qs); }, {}},
            {"off the default", [&] { store.setValue(u"sendWithEnter"_qs, false); },
             u"sendWithEnter"_qs},
            {"unknown key removed", [&] { store.remove(u"nothing"_qs); }, {}},
            {"number", [&] { store.setValue(u"speechRate"_qs, 0.75); }, u"speechRate"_qs},
            {"same number", [&] { store.setValue(u"speechRate"_qs, 0.75); }, {}},
            // Whoever read a key before its default was registered hears of the new value.
            {"a default for a key without one",
             [&] {
                 store.registerDefaults({{u"showsPet"_qs, true}});
             },
             u"showsPet"_qs},
            {"the same default again",
             [&] {
                 store.registerDefaults({{u"showsPet"_qs, true}});
             },
             {}},
            {"a default under a stored value",
             [&] {
                 // The stored 0.75 goes on hiding this default, so a reader sees no difference.
                 store.registerDefaults({{u"speechRate"_qs, 0.1}});
             },
             {}},
    };
    for (const auto &step : steps) {
        spy.clear();
        step.action();
        // Stops the test on a wrong count: first() below needs a recorded signal, and later steps
        // rely on this one.
        ASSERT_EQ(spy.count(), step.changedKey.isEmpty() ? 0 : 1) << step.what;
        if (!step.changedKey.isEmpty()) {
            EXPECT_EQ(spy.first().first().toString(), step.changedKey) << step.what;
        }
    }
}

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstances)
{
    {
        // The inner block destroys this store before the second one opens the same file.
        UserDefaults first(file);
        first.registerDefaults(defaults);
        first.setValue(u"voice"_qs, u"Mei 梅"_qs);
        first.setValue(u"sendWithEnter"_qs, false);
        // The sum is 0.30000000000000004 as a double, so it survives only if the file keeps full
        // precision; rounded to 0.3 it would fail the exact comparison below.
        first.setValue(u"speechRate"_qs, 0.1 + 0.2);
        first.setValue(u"launchCount"_qs, 7);
        first.setValue(u"unregistered"_qs, u"x"_qs);
    }
    UserDefaults second(file);
    second.registerDefaults(defaults);
    EXPECT_EQ(second.string(u"voice"_qs), u"Mei 梅"_qs);
    EXPECT_FALSE(second.boolean(u"sendWithEnter"_qs));
    EXPECT_EQ(second.number(u"speechRate"_qs), 0.1 + 0.2);
    // Comparing whole variants also checks the type: the text "7" would not equal the number 7.
    EXPECT_EQ(second.value(u"launchCount"_qs), QVariant(7));
    EXPECT_EQ(second.value(u"sendWithEnter"_qs), QVariant(false));
    EXPECT_EQ(second.string(u"unregistered"_qs), u"x"_qs);

    // The value read back from the file is the same value, not a change.
    QSignalSpy spy(&second, &UserDefaults::changed);
    second.setValue(u"launchCount"_qs, 7);
    second.setValue(u"sendWithEnter"_qs, false);
    second.setValue(u"speechRate"_qs, 0.1 + 0.2);
    EXPECT_EQ(spy.count(), 0);
    // A real change gives exactly one signal, which also shows that the silence before it was not
    // a dead spy.
    second.setValue(u"launchCount"_qs, 8);
    EXPECT_EQ(spy.count(), 1);
}

} // namespace
} // namespace nimbra
