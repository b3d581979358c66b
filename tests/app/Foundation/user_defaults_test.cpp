#include "Foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/application_paths.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::scoped_environment;
using tavlo::test::temp_dir;

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UserDefaults, TextsSurviveARestartUnchanged)
{
    temp_dir dir;
    const QString path = QString::fromStdString(dir.str() + "/Tavlo/defaults.ini");
    const QString texts[] = {
        "default_user",
        "",
        "a,b",
        "a, b, c",
        "  padded  ",
        "@Variant(junk)",
        "@ByteArray(x)",
        "quote \" and backslash \\",
        "; not a comment",
        "# not a comment",
        "line\nbreak",
        "[General]",
        "key=value",
        QString::fromUtf8("Zoë 😀 名前"),
        "true",
        "12",
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    {
        UserDefaults defaults(path);
        int i = 0;
        for (const QString& text : texts) defaults.setString(text, QStringLiteral("com.velmora.tavlo.defaults.t%1").arg(i++));
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults reopened(path);
    int i = 0;
    for (const QString& text : texts) {
        const auto read = reopened.stringForKey(QStringLiteral("com.velmora.tavlo.defaults.t%1").arg(i++));
        ASSERT_TRUE(read.has_value()) << text.toStdString();
        EXPECT_EQ(read->toStdString(), text.toStdString());
    }
}

TEST(UserDefaults, NumbersAndBooleansSurviveARestart)
{
    temp_dir dir;
    const QString path = QString::fromStdString(dir.str() + "/defaults.ini");
    const std::int64_t integers[] = {0, 1, -1, 480, std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()};
    const double doubles[] = {0.0, 0.1, -2.5, 1e300, -1e-300, 1.0 / 3.0};
    {
        UserDefaults defaults(path);
        int i = 0;
        for (std::int64_t v : integers) defaults.setInteger(v, QStringLiteral("i%1").arg(i++));
        i = 0;
        for (double v : doubles) defaults.setDouble(v, QStringLiteral("d%1").arg(i++));
        defaults.setBool(true, "com.velmora.tavlo.hasRun");
        defaults.setBool(false, "com.velmora.tavlo.defaults.playMessageSounds");
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults reopened(path);
    int i = 0;
    for (std::int64_t v : integers) EXPECT_EQ(reopened.integerForKey(QStringLiteral("i%1").arg(i++)), v);
    i = 0;
    for (double v : doubles) EXPECT_EQ(reopened.doubleForKey(QStringLiteral("d%1").arg(i++)), v);
    EXPECT_TRUE(reopened.boolForKey("com.velmora.tavlo.hasRun"));
    EXPECT_FALSE(reopened.boolForKey("com.velmora.tavlo.defaults.playMessageSounds"));
    EXPECT_TRUE(reopened.objectForKey("com.velmora.tavlo.defaults.playMessageSounds").isValid());
}

TEST(UserDefaults, TypedGettersReadStoredTextsLikeNumbers)
{
    temp_dir dir;
    UserDefaults defaults(QString::fromStdString(dir.str() + "/defaults.ini"));
    struct Case {
        const char* stored;  // null: key missing
        std::int64_t integer;
        bool boolean;
        double number;
    };
    const Case cases[] = {
        {nullptr, 0, false, 0.0},
        {"", 0, false, 0.0},
        {"1", 1, true, 1.0},
        {"2", 2, true, 2.0},
        {"0", 0, false, 0.0},
        {"-7", -7, true, -7.0},
        {" 42 ", 42, true, 42.0},
        {"true", 1, true, 1.0},
        {"TRUE", 1, true, 1.0},
        {"yes", 1, true, 1.0},
        {"false", 0, false, 0.0},
        {"no", 0, false, 0.0},
        {"2.75", 2, true, 2.75},
        {"abc", 0, false, 0.0},
    };
    for (const Case& c : cases) {
        const QString key = "com.velmora.tavlo.defaults.onboarding";
        if (c.stored)
            defaults.setString(QString::fromUtf8(c.stored), key);
        else
            defaults.removeObjectForKey(key);
        const std::string what = c.stored ? c.stored : "(missing)";
        EXPECT_EQ(defaults.integerForKey(key), c.integer) << what;
        EXPECT_EQ(defaults.boolForKey(key), c.boolean) << what;
        EXPECT_EQ(defaults.doubleForKey(key), c.number) << what;
        EXPECT_EQ(defaults.stringForKey(key).has_value(), c.stored != nullptr) << what;
    }
}

TEST(UserDefaults, ArchivedValuesAreJsonUnderTheSameKey)
{
    temp_dir dir;
    const std::string file = dir.str() + "/defaults.ini";
    const QString path = QString::fromStdString(file);
    const QJsonObject country{{"name", "Sweden"}, {"code", "46"}, {"flag", "SE"}};
    const QJsonArray identities{QJsonObject{{"stringValue", "phone:+46700000000"}, {"isVerified", true}, {"type", 2}},
                                QJsonObject{{"stringValue", "email:a,b@example.com"}, {"isVerified", false}, {"type", 1}}};
    const QJsonValue values[] = {country, identities, QJsonValue(QStringLiteral("plain")), QJsonValue(12.5),
                                 QJsonValue(QJsonArray{}), QJsonValue(QJsonValue::Null)};
    {
        UserDefaults defaults(path);
        int i = 0;
        for (const QJsonValue& v : values) defaults.setArchivedObject(v, QStringLiteral("a%1").arg(i++));
        defaults.setArchivedObject(country, "com.velmora.tavlo.defaults.country");
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults reopened(path);
    int i = 0;
    for (const QJsonValue& v : values) {
        const auto read = reopened.archivedObjectForKey(QStringLiteral("a%1").arg(i));
        ASSERT_TRUE(read.has_value()) << i;
        EXPECT_EQ(*read, v) << i;
        ++i;
    }
    // The key stands in the file as the system's text, the value as JSON text.
    const auto stored = reopened.stringForKey("com.velmora.tavlo.defaults.country");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(stored->toUtf8()).object(), country);
    EXPECT_NE(fileText(file).find("com.velmora.tavlo.defaults.country="), std::string::npos) << fileText(file);

    EXPECT_FALSE(reopened.archivedObjectForKey("missing").has_value());
    reopened.setString("{not json", "broken");
    EXPECT_FALSE(reopened.archivedObjectForKey("broken").has_value());
    reopened.setString("[1] [2]", "two values");
    EXPECT_FALSE(reopened.archivedObjectForKey("two values").has_value());
}

TEST(UserDefaults, RemovingKeysAndTheWholeDomainLastsAcrossARestart)
{
    temp_dir dir;
    const QString path = QString::fromStdString(dir.str() + "/defaults.ini");
    {
        UserDefaults defaults(path);
        defaults.setString("Ann", "com.velmora.tavlo.defaults.nickname");
        defaults.setString("default_user", "com.velmora.tavlo.defaults.user");
        defaults.setBool(true, "com.velmora.tavlo.hasRun");
        defaults.removeObjectForKey("com.velmora.tavlo.defaults.user");
        defaults.setObject(QVariant(), "com.velmora.tavlo.defaults.nickname");
        ASSERT_TRUE(defaults.synchronize());
    }
    {
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.stringForKey("com.velmora.tavlo.defaults.user").has_value());
        EXPECT_FALSE(defaults.stringForKey("com.velmora.tavlo.defaults.nickname").has_value());
        EXPECT_TRUE(defaults.boolForKey("com.velmora.tavlo.hasRun"));
        defaults.removePersistentDomain();
    }
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.objectForKey("com.velmora.tavlo.hasRun").isValid());
}

TEST(UserDefaults, SeeWhatAnotherInstanceWroteAfterSynchronizing)
{
    temp_dir dir;
    const QString path = QString::fromStdString(dir.str() + "/defaults.ini");
    UserDefaults first(path);
    UserDefaults second(path);
    first.setString("Ann", "com.velmora.tavlo.defaults.nickname");
    ASSERT_TRUE(first.synchronize());
    ASSERT_TRUE(second.synchronize());
    EXPECT_EQ(second.stringForKey("com.velmora.tavlo.defaults.nickname").value_or("").toStdString(), "Ann");
}

TEST(UserDefaults, ConcurrentWritersLoseNothing)
{
    temp_dir dir;
    const QString path = QString::fromStdString(dir.str() + "/defaults.ini");
    {
        UserDefaults defaults(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    defaults.setInteger(i, QStringLiteral("t%1.k%2").arg(t).arg(i));
                    if (i % 50 == 0) defaults.synchronize();
                }
            });
        for (auto& thread : threads) thread.join();
    }
    UserDefaults reopened(path);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i) ASSERT_EQ(reopened.integerForKey(QStringLiteral("t%1.k%2").arg(t).arg(i)), i);
}

TEST(UserDefaults, StandardDefaultsLiveInTheConfigurationFolderAndTestsReplaceThem)
{
    temp_dir dir;
    scoped_environment env;
    env.set("XDG_CONFIG_HOME", (dir.str() + "/config").c_str());
    env.set("XDG_DATA_HOME", (dir.str() + "/data").c_str());
    UserDefaults::replaceStandardUserDefaults(nullptr);
    auto standard = UserDefaults::standardUserDefaults();
    EXPECT_EQ(standard->path().toStdString(), dir.str() + "/config/Tavlo/defaults.ini");
    standard->setBool(true, "com.velmora.tavlo.hasRun");
    ASSERT_TRUE(standard->synchronize());
    EXPECT_NE(fileText(dir.str() + "/config/Tavlo/defaults.ini").find("com.velmora.tavlo.hasRun=true"), std::string::npos);
    EXPECT_FALSE(doesApplicationDirectoryExists()) << "the defaults must not make the application folder";

    auto replacement = std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/other.ini"));
    UserDefaults::replaceStandardUserDefaults(replacement);
    EXPECT_EQ(UserDefaults::standardUserDefaults(), replacement);
    UserDefaults::replaceStandardUserDefaults(nullptr);
}

}  // namespace
