#include "Core/alert_manager.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/language_manager.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <pthread.h>
#include <sched.h>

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

// A worker hands its alert to the main thread and goes on: it returns while the main thread
// is itself held waiting for it; the alert is then shown, and its callback run, on the main
// thread. An alert whose caller would wait for the answer is refused off the main thread.
TEST_F(AlertTest, AnAlertFromAnotherThreadIsPostedToTheMainThreadAndTheWorkerGoesOn)
{
    bool shownOnMain = false;
    int asked = 0;
    AlertManager::setResponder([&](const AlertManager::Alert&) {
        ++asked;
        shownOnMain = QThread::currentThread() == qApp->thread();
        return 1;
    });
    std::atomic<bool> cancelledOnMain{false};
    std::atomic<int> refused{0};
    std::promise<void> returned;
    std::future<void> workerReturned = returned.get_future();
    std::thread worker([&] {
        AlertManager::handleWarningMessage(
            "W_KEY", [] {}, [&] { cancelledOnMain = QThread::currentThread() == qApp->thread(); });
        refused = AlertManager::runAlert(AlertManager::alertForKey("E_TWO", "ERROR"));
        returned.set_value();
    });
    const bool wentOn = workerReturned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(wentOn) << "the worker waited for the main thread";
    while (workerReturned.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    EXPECT_EQ(refused, -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cancelledOnMain && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(shownOnMain);
    EXPECT_TRUE(cancelledOnMain) << "the button's callback runs on the main thread";
    EXPECT_EQ(asked, 1) << "the refused alert is never shown";
}

// Keeps the calling thread (and the threads it starts) on one processor while it lives.
class OneProcessor {
public:
    OneProcessor()
    {
        CPU_ZERO(&allowed_);
        pinned_ = pthread_getaffinity_np(pthread_self(), sizeof(allowed_), &allowed_) == 0;
        int cpu = 0;
        while (pinned_ && cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed_)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pinned_ && cpu < CPU_SETSIZE && pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    }
    ~OneProcessor()
    {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(allowed_), &allowed_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t allowed_;
    bool pinned_ = false;
};

// On one processor the main thread, asleep until the alert is posted, takes over as soon as
// it is: it answers and lets go of the queued call before the worker has left the posting
// call, so the call ends on the worker's side, after its run.
TEST_F(AlertTest, AnAlertAnsweredBeforeItsPosterLeftThePostingCall)
{
    OneProcessor pin;
    ASSERT_TRUE(pin.pinned());
    int answered = 0;
    AlertManager::setResponder([&](const AlertManager::Alert&) {
        ++answered;
        return 0;
    });
    constexpr int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        QEventLoop loop;
        const QPointer<QEventLoop> waiting(&loop);
        QTimer::singleShot(std::chrono::seconds(20), &loop, &QEventLoop::quit);
        std::atomic<bool> done{false};
        int called = 0;
        std::thread worker([&] {
            AlertManager::handleErrorMessage("E_TWO", [&] { ++called; });
            done = true;
            runOnMain([waiting] {
                if (waiting) waiting->quit();
            });
        });
        loop.exec();
        EXPECT_TRUE(done) << "round " << i << ": not answered within the deadline";
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worker.join();
        ASSERT_EQ(called, 1) << "round " << i;
    }
    EXPECT_EQ(answered, rounds);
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

// Return presses an alert's default button and Escape dismisses it as its last button would.
TEST(AlertDialog, ReturnAndEscapeAnswerItAsADesktopDialog)
{
    LanguageManager::setStringTable(LanguageManager::StringTable{{"OK", "OK"}, {"CANCEL", "Cancel"}});
    struct Case {
        const char* what;
        bool warning;
        Qt::Key key;
        int oks, cancels;
    };
    const Case cases[] = {
        {"warning, Return", true, Qt::Key_Return, 1, 0},
        {"warning, Enter", true, Qt::Key_Enter, 1, 0},
        {"warning, Escape", true, Qt::Key_Escape, 0, 1},
        {"error, Return", false, Qt::Key_Return, 1, 0},
        {"error, Escape closes it", false, Qt::Key_Escape, 1, 0},
    };
    for (const Case& each : cases) {
        bool keyed = false;
        // Polls until the dialog is up: exec() starts its loop after this call returns.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || keyed) return;
            keyed = true;
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, each.key);
        });
        poll.start(5);
        int oks = 0;
        int cancels = 0;
        if (each.warning)
            AlertManager::handleWarningMessage("W_KEYS", [&] { ++oks; }, [&] { ++cancels; });
        else
            AlertManager::handleErrorMessage("E_KEYS", [&] { ++oks; });
        poll.stop();
        EXPECT_TRUE(keyed) << each.what;
        EXPECT_EQ(oks, each.oks) << each.what;
        EXPECT_EQ(cancels, each.cancels) << each.what;
    }
    LanguageManager::setStringTable(std::nullopt);
}

// When the dialog closes, the window under it is active again with the keyboard where it
// was, so that its keys (Control+Q among them) work at once, window manager or not; a
// control that went away meanwhile hands the keyboard to the one Tab reaches first near it.
TEST(AlertDialog, TheWindowUnderItTakesBackTheActivationAndTheKeyboard)
{
    LanguageManager::setStringTable(LanguageManager::StringTable{{"OK", "OK"}});
    struct Case {
        const char* what;
        bool hideTheControl;
        const char* expected;
    };
    const Case cases[] = {
        {"the control is still there", false, "second"},
        {"the control went while the dialog was up", true, "third"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        QWidget window;
        window.setObjectName("window");
        auto* first = new QLineEdit(&window);
        first->setObjectName("first");
        auto* area = new QWidget(&window);
        auto* second = new QLineEdit(area);
        second->setObjectName("second");
        auto* third = new QLineEdit(area);
        third->setObjectName("third");
        third->move(0, 40);
        area->setGeometry(0, 40, 300, 100);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        second->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(second->hasFocus());

        bool answered = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || answered) return;
            answered = true;
            if (each.hideTheControl) second->hide();
            box->findChild<QPushButton*>("alertButton0")->click();
        });
        poll.start(5);
        AlertManager::handleErrorMessage("E_FOCUS", [] {});
        poll.stop();
        ASSERT_TRUE(answered);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 5000)) << "the window is not active";
        const QWidget* focus = QApplication::focusWidget();
        EXPECT_EQ(focus ? focus->objectName().toStdString() : std::string("(nothing)"), each.expected);
    }
    LanguageManager::setStringTable(std::nullopt);
}

// A question before what cannot be undone: a question mark, not the error sign; cancel is the
// default and the way out, and the action is named; the window is wide enough for its title,
// which a window manager would otherwise shorten in its middle.
TEST(AlertDialog, ADestructiveQuestionDefaultsToCancelAndFitsItsTitle)
{
    const QString title = QStringLiteral("Google import not set up for this copy");
    LanguageManager::setStringTable(LanguageManager::StringTable{
        {"CANCEL", "Cancel"}, {"DO_IT", "Delete everything"}, {"Q_KEY", title + QStringLiteral(" | It cannot be undone.")}});
    struct Case {
        const char* what;
        Qt::Key key;  // 0: a click on the action
        int actions, cancels;
    };
    const Case cases[] = {
        {"Return", Qt::Key_Return, 0, 1},
        {"Escape", Qt::Key_Escape, 0, 1},
        {"the action clicked", Qt::Key(0), 1, 0},
    };
    for (const Case& each : cases) {
        bool answered = false;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString defaultTitle;
        QStringList titles;
        int width = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || answered) return;
            answered = true;
            icon = box->icon();
            defaultTitle = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (const char* name : {"alertButton0", "alertButton1"})
                if (auto* button = box->findChild<QPushButton*>(name)) titles.append(button->text());
            width = box->width();
            if (each.key == Qt::Key(0))
                box->findChild<QPushButton*>("alertButton1")->click();
            else
                QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, each.key);
        });
        poll.start(5);
        int actions = 0;
        int cancels = 0;
        AlertManager::handleDestructiveQuestion("Q_KEY", "DO_IT", [&] { ++actions; }, [&] { ++cancels; });
        poll.stop();
        ASSERT_TRUE(answered) << each.what;
        EXPECT_EQ(icon, QMessageBox::Question) << each.what;
        EXPECT_EQ(defaultTitle, QStringLiteral("Cancel")) << each.what;
        EXPECT_EQ(titles, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete everything")})) << each.what;
        QFont bold = QApplication::font();
        bold.setBold(true);
        EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(title) + 100) << each.what;
        EXPECT_EQ(actions, each.actions) << each.what;
        EXPECT_EQ(cancels, each.cancels) << each.what;
    }
    LanguageManager::setStringTable(std::nullopt);
}

}  // namespace
