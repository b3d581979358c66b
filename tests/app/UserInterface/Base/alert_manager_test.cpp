#include "Core/alert_manager.h"

#include "UserInterface/Base/language_manager.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <thread>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Answers every alert with a chosen button and keeps what was shown.
class AlertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LanguageManager::setStringTable(LanguageManager::StringTable{
            {"OK", "Okay"}, {"CANCEL", "Cancel"}, {"ERROR", "Error"}, {"WARNING", "Warning"}, {"SUCCESS", "Done"},
            {"E_TWO", "Title | Text"}, {"E_THREE", "Title | Text | Hidden"}, {"E_ONE", "Only text, 100% sure"},
            {"W_KEY", "Sure? | Really sure?"}});
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            shown.push_back(alert);
            return answer;
        });
    }
    void TearDown() override
    {
        AlertManager::setResponder({});
        LanguageManager::setStringTable(std::nullopt);
    }

    std::vector<AlertManager::Alert> shown;
    int answer = 0;
};

struct SplitCase {
    const char* key;
    const char* title;
    const char* text;
};

TEST_F(AlertTest, AnEntryIsSplitIntoTitleAndTextWithTheKindsFallbackTitle)
{
    const SplitCase errors[] = {
        {"E_TWO", "Title", "Text"},
        {"E_THREE", "Title", "Text"},                   // a third part is not shown
        {"E_ONE", "Error", "Only text, 100% sure"},     // no separator: fallback title
        {"E_MISSING", "Error", "E_MISSING"},            // no entry: the key
        {"com.example.SomeErrorDomain", "Error", "com.example.SomeErrorDomain"},
    };
    for (const auto& c : errors) {
        shown.clear();
        AlertManager::handleErrorMessage(c.key);
        ASSERT_EQ(shown.size(), 1u) << c.key;
        EXPECT_EQ(shown[0].title, c.title) << c.key;
        EXPECT_EQ(shown[0].text, c.text) << c.key;
        EXPECT_EQ(shown[0].buttons, QStringList{"Okay"});
        EXPECT_EQ(shown[0].style, AlertManager::Style::Critical);
    }
    shown.clear();
    AlertManager::handleWarningMessage("E_ONE", {}, {});
    AlertManager::handleSuccessMessage("E_ONE");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Warning");
    EXPECT_EQ(shown[0].text, "Only text, 100% sure");
    EXPECT_EQ(shown[0].buttons, (QStringList{"Okay", "Cancel"}));
    EXPECT_EQ(shown[1].title, "Done");
    EXPECT_EQ(shown[1].buttons, QStringList{"Okay"});
    EXPECT_EQ(shown[1].style, AlertManager::Style::Informational);
}

TEST_F(AlertTest, ErrorsAreShownByTheirDomain)
{
    const Error error = AlertManager::errorWithName("E_TWO");
    EXPECT_EQ(error.domain, "E_TWO");
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(error.userInfo.isEmpty());
    int called = 0;
    AlertManager::handleError(error, [&] { ++called; });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Title");
    EXPECT_EQ(called, 1) << "the block runs after OK";
    answer = -1;  // closed without a button
    AlertManager::handleError(error, [&] { ++called; });
    EXPECT_EQ(called, 1);
    AlertManager::handleError(error);
}

TEST_F(AlertTest, AWarningRunsOnlyTheBlockOfTheButtonPressed)
{
    struct Case {
        int answer;
        int ok;
        int cancel;
    };
    for (const Case c : {Case{0, 1, 0}, Case{1, 0, 1}, Case{-1, 0, 0}}) {
        answer = c.answer;
        int ok = 0;
        int cancel = 0;
        AlertManager::handleWarningMessage("W_KEY", [&] { ++ok; }, [&] { ++cancel; });
        EXPECT_EQ(ok, c.ok) << c.answer;
        EXPECT_EQ(cancel, c.cancel) << c.answer;
        AlertManager::handleWarningMessage("W_KEY", {}, {});  // missing blocks are skipped
    }
}

TEST_F(AlertTest, AnAlertFromAnotherThreadIsShownOnTheMainThread)
{
    bool onMain = false;
    AlertManager::setResponder([&](const AlertManager::Alert&) {
        onMain = QThread::currentThread() == qApp->thread();
        return 0;
    });
    bool done = false;
    std::thread worker([&] { AlertManager::handleErrorMessage("E_TWO"); done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    EXPECT_TRUE(onMain);
}

// The real dialog: application-modal, plain text, answered by a click.
TEST(AlertDialog, IsApplicationModalAndShowsItsTextAsItStands)
{
    LanguageManager::setStringTable(LanguageManager::StringTable{
        {"OK", "OK"}, {"CANCEL", "Cancel"}, {"W_MARKUP", "<b>Bold?</b> | <i>50%</i> & more"}});
    QString title;
    QString text;
    Qt::WindowModality modality = Qt::NonModal;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        modality = box->windowModality();
        title = box->text();
        text = box->informativeText();
        for (QLabel* label : box->findChildren<QLabel*>()) EXPECT_NE(label->textFormat(), Qt::RichText);
        auto* cancel = box->findChild<QPushButton*>("alertButton1");
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), "Cancel");
        cancel->click();
    });
    int ok = 0;
    int cancel = 0;
    AlertManager::handleWarningMessage("W_MARKUP", [&] { ++ok; }, [&] { ++cancel; });
    LanguageManager::setStringTable(std::nullopt);
    EXPECT_EQ(modality, Qt::ApplicationModal);
    EXPECT_EQ(title, "<b>Bold?</b>");
    EXPECT_EQ(text, "<i>50%</i> & more");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(cancel, 1);
}

}  // namespace
