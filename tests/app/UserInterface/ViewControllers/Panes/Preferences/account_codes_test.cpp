/*
 * Checks the QR helper that turns a public key and nickname into bytes, picks the smallest symbol
 * and draws it, then the two preference panes that show such codes. Where zbarimg is installed,
 * drawn images are decoded with it and compared byte for byte with the expected payload, and tests
 * that need it skip otherwise. ShownPane puts a pane in an off-screen navigation stack so its
 * appearance code runs, while the fixture supplies Ann's key, her nickname and a user service that
 * counts exports. The move-account tests answer the reveal warning through the fixture's alert
 * answers, and check that an export runs only after consent and that its result is dropped once
 * the pane is left or gone.
 */
#include "preferences_fixture.h"

#include "Models/country_model.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/copy_alert_view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_be_added_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_move_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include "app/support/pixel_probe.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

using namespace tavlo::test;

namespace {

// What a phone's scanner reads from the image: the symbol's bytes, decoded by zbarimg from a
// copy with the quiet zone a scanner needs. Null when zbarimg is missing or reads nothing.
std::optional<QByteArray> scanned(const QImage& code, const temp_dir& dir)
{
    // Checked first, so a missing decoder gives null instead of a failed launch.
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) return std::nullopt;
    // renderSymbol draws no quiet zone, as the symbol-size test shows, so the copy gets a 40 px
    // white border on every side before it is scanned.
    const int margin = 40;
    QImage padded(code.width() + 2 * margin, code.height() + 2 * margin, QImage::Format_RGB32);
    padded.fill(Qt::white);
    QPainter(&padded).drawImage(margin, margin, code);
    const QString path = QString::fromStdString(dir.str() + "/scan.png");
    if (!padded.save(path)) return std::nullopt;
    QProcess zbar;
    // --raw prints only the symbol's data and -Sbinary asks for its bytes as they are, so zero and
    // high bytes can come back unchanged.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sbinary"), path});
    // A wait longer than 20 s or a nonzero exit code both give null.
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) return std::nullopt;
    QByteArray out = zbar.readAllStandardOutput();
    QFile::remove(path);
    // A trailing newline, when present, is cut so that it is not taken as data.
    if (out.endsWith('\n')) out.chop(1);
    return out;
}

// Skips the test, rather than failing it, on machines without zbarimg.
#define REQUIRE_ZBAR()                                                                         \
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())                  \
        GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";

TEST(QRCodeTest, the_be_added_payload_is_key_bytes_then_the_nickname_with_its_length)
{
    // "00ff" plus 30 times "ab" is 64 hex digits, which is 32 key bytes; with the length byte and
    // "Ann" that makes 36.
    const QString key = QStringLiteral("00ff") + QStringLiteral("ab").repeated(30);
    const QByteArray ann = QRCode::beAddedPayload(key, QStringLiteral("Ann"));
    ASSERT_EQ(ann.size(), 36);
    EXPECT_EQ(static_cast<unsigned char>(ann[0]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(ann[1]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(ann[2]), 0xAB);
    // The byte right after the key holds the nickname's length in bytes, here 3.
    EXPECT_EQ(static_cast<unsigned char>(ann[32]), 3);
    EXPECT_EQ(ann.mid(33), QByteArray("Ann"));

    const QString longName = QString(300, QLatin1Char('x'));
    const struct {
        QString key;
        QString nickname;
        QByteArray expected;
    } cases[] = {
        {QStringLiteral("0a1B"), QString(), QByteArray("\x0a\x1b\x00", 3)},
        {QStringLiteral("f"), QStringLiteral("A"), QByteArray("\x01" "A", 2)},
        {QString(), QString(), QByteArray("\x00", 1)},
        {QStringLiteral("ff0"), QStringLiteral("Zoë"), QByteArray("\xff\x04Zo\xc3\xab", 6)},
        {QStringLiteral("zz10"), QString(), QByteArray("\x00\x10\x00", 3)},
        {QStringLiteral("01"), longName, QByteArray("\x01\x2c", 2) + longName.toUtf8()},
    };
    // Traced cases: "0a1B" gives 0a 1b and then length 0 for no name, "ff0" gives only ff, "Zoë"
    // is 4 UTF-8 bytes so its length byte is 4, and 300 'x' give a length byte of 0x2c (300 less
    // 256) followed by all 300 bytes.
    for (const auto& c : cases)
        EXPECT_EQ(QRCode::beAddedPayload(c.key, c.nickname).toHex(), c.expected.toHex()) << c.key.toStdString();
}

TEST(QRCodeTest, symbols_take_the_smallest_version_and_images_their_module_size_without_margin)
{
    // Widths grow by 4 modules a step: 21, 25, 29, 37. The pairs 17/18 and 32/36 fix where one
    // symbol's byte capacity ends and the next begins.
    const struct {
        int bytes;
        int width;
    } cases[] = {{1, 21}, {17, 21}, {18, 25}, {32, 25}, {36, 29}, {100, 37}};
    for (const auto& c : cases) {
        const auto symbol = QRCode::encodeData(QByteArray(c.bytes, '\0'));
        ASSERT_TRUE(symbol.has_value()) << c.bytes;
        EXPECT_EQ(symbol->width, c.width) << c.bytes << " bytes";
    }
    // An empty payload and one beyond the largest symbol both give no symbol.
    EXPECT_FALSE(QRCode::encodeData(QByteArray()).has_value());
    EXPECT_FALSE(QRCode::encodeData(QByteArray(3000, 'x')).has_value()) << "more than the largest symbol holds";

    // 20 bytes is past the 17 that fit 21 modules, so this is a 25-module symbol: 25×6 = 150 px
    // and 25×7 = 175 px, with no margin.
    const auto version2 = QRCode::encodeData(QByteArray(20, 'a'));
    ASSERT_TRUE(version2.has_value());
    const QImage move = QRCode::renderSymbol(*version2, 6, QRCode::codeColor());
    const QImage beAdded = QRCode::renderSymbol(*version2, 7, QRCode::codeColor());
    EXPECT_EQ(move.size(), QSize(150, 150));
    EXPECT_EQ(beAdded.size(), QSize(175, 175));
    // The finder pattern's corner module is dark and starts at the image's very corner; the
    // separator after it is light.
    EXPECT_EQ(pixelAt(move, 0, 0), QColor(0x77, 0xBE, 0x36));
    // Pixel 5,5 still lies inside the first 6 px module.
    EXPECT_EQ(pixelAt(move, 5, 5), QColor(0x77, 0xBE, 0x36));
    // x 42 = 7×6 is the first pixel of module column 7, the light separator after the 7-module
    // finder.
    EXPECT_EQ(pixelAt(move, 7 * 6, 0), QColor(Qt::white));
    // x 174 is the last pixel of the 175 px image, the top-right finder's corner.
    EXPECT_EQ(pixelAt(beAdded, 174, 0), QColor(0x77, 0xBE, 0x36));
}

TEST(QRCodeTest, every_byte_reads_back_zero_bytes_included)
{
    REQUIRE_ZBAR();
    temp_dir dir;
    QByteArray bytes;
    // The two payloads, one of every byte value and one of only zero bytes, check that neither
    // encoding nor decoding drops or changes a byte.
    for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
    for (const QByteArray& payload : {QByteArray("\x00\x00\x00", 3), bytes}) {
        const auto symbol = QRCode::encodeData(payload);
        ASSERT_TRUE(symbol.has_value());
        const auto read = scanned(QRCode::renderSymbol(*symbol, 6, QRCode::codeColor()), dir);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->toHex(), payload.toHex());
    }
}

// ---- the panes

template <typename Pane>
struct ShownPane {
    // Declared before stack, so the pane exists when the stack is built with it as its root.
    std::shared_ptr<Pane> pane = std::make_shared<Pane>();
    // 600×553 is the pane size of the usual window, as the long-name test also uses.
    NavigationController stack{QRect(0, 0, 600, 553), pane};
    ShownPane()
    {
        // The stack is shown with no window on screen, so appearance code runs, and processEvents
        // then lets the layout settle.
        stack.view()->setAttribute(Qt::WA_DontShowOnScreen);
        stack.view()->show();
        QApplication::processEvents();
    }
};

class BeAddedPaneTest : public PreferencesFixture {};

TEST_F(BeAddedPaneTest, its_code_reads_back_as_the_key_bytes_and_nickname)
{
    REQUIRE_ZBAR();
    ShownPane<PreferencesBeAddedViewController> shown;
    const QImage& image = shown.pane->qrCodeImage()->image();
    ASSERT_FALSE(image.isNull());
    // 36 bytes: version 3, 29 modules of 7 pixels.
    EXPECT_EQ(image.size(), QSize(203, 203));
    // The view takes exactly the image's size, so the code is shown unscaled.
    EXPECT_EQ(shown.pane->qrCodeImage()->size(), QSize(203, 203));
    const auto read = scanned(image, dir);
    ASSERT_TRUE(read.has_value());
    // Expected: the key's hex turned into bytes, then length 3, then "Ann".
    EXPECT_EQ(read->toHex(), (QByteArray::fromHex(annKey().toLatin1()) + QByteArray("\x03" "Ann")).toHex());
}

TEST_F(BeAddedPaneTest, clicking_the_text_copies_key_comma_nickname_and_shows_the_notice_for_three_seconds)
{
    ShownPane<PreferencesBeAddedViewController> shown;
    ClickToCopyTextField* label = shown.pane->publicKeyLabel();
    EXPECT_EQ(label->text(), annKey() + QStringLiteral(",Ann"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The notice stays hidden until the first click.
    EXPECT_FALSE(shown.pane->clickToCopyAlertView()->isVisible());

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), annKey() + QStringLiteral(",Ann"));
    EXPECT_TRUE(shown.pane->clickToCopyAlertView()->isVisible());
    // Timing starts after the click has returned, so the measured span is a lower bound for how
    // long the notice stays.
    const auto shownAt = std::chrono::steady_clock::now();
    // Waits up to 6 s of real time, twice the span expected.
    ASSERT_TRUE(spin_until([&] { return !shown.pane->clickToCopyAlertView()->isVisible(); }, std::chrono::seconds(6)));
    EXPECT_GE(std::chrono::steady_clock::now() - shownAt, std::chrono::milliseconds(3000));
}

// The key is one long word: it breaks where the line ends, so that nothing of the text is
// cut off at the label's sides or below it, whatever the name and however narrow the pane (as
// in the smallest main window). The text is drawn top down from the label's top, so drawn in
// a label made very tall it ends where the label must reach. A name that could turn the text
// around is shown isolated, and copied as it is.
TEST_F(BeAddedPaneTest, the_whole_text_shows_with_a_long_name_and_the_keyboard_can_reach_it)
{
    // Plain and long names, one very long word without spaces, and names with direction and
    // invisible control characters.
    const QString names[] = {
        QStringLiteral("Ann"),
        QStringLiteral("Ann Lee"),
        QStringLiteral("Ann Example"),
        QStringLiteral("Ann Smith"),
        QStringLiteral("Annabel Smithson-Whitaker"),
        QStringLiteral("Annabelle").repeated(10),
        QStringLiteral("\u202EAnn Lee"),
        QStringLiteral("Ann\u2067Lee \u200B\u200B\u200B\u2060Smith"),
        QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Lee"),
    };
    // The preference pane of the usual window, and of the smallest one.
    for (const int paneWidth : {600, 398}) {
        for (const QString& name : names) {
            SCOPED_TRACE(QStringLiteral("%1 wide, %2").arg(paneWidth).arg(name).toStdString());
            // Set before each pane is made, so every pane starts with that name.
            UserManager::sharedManager()->user()->setNickname(name);
            ShownPane<PreferencesBeAddedViewController> shown;
            // Resizing after the first show checks that the label also follows a narrower pane.
            shown.stack.view()->resize(paneWidth, 553);
            QApplication::processEvents();
            ClickToCopyTextField* label = shown.pane->publicKeyLabel();
            EXPECT_EQ(label->text(), annKey() + QStringLiteral(",") + name);
            EXPECT_TRUE(label->focusPolicy() & Qt::TabFocus) << "not a Tab stop";
            // Bounding box of dark, mostly opaque pixels (gray below 160, alpha above 128), which
            // is where the text's ink lies.
            const auto ink = [](const QImage& image) {
                QRect box;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (qGray(image.pixel(x, y)) < 160 && qAlpha(image.pixel(x, y)) > 128) box |= QRect(x, y, 1, 1);
                return box;
            };
            const QRect drawn = ink(tavlo::test::drawn(*label));
            ASSERT_FALSE(drawn.isEmpty()) << "no text drawn";
            // A box that reaches x 0 or the last column means glyphs were clipped at that side.
            EXPECT_GT(drawn.left(), 0) << "cut at the left";
            EXPECT_LT(drawn.right(), label->width() - 1) << "cut at the right";
            EXPECT_GT(drawn.top(), 0) << "cut at the top";
            const QRect shape = label->geometry();
            // Drawn 1000 px tall, the text shows its full height; the real geometry is put back
            // right after.
            label->resize(shape.width(), 1000);
            const QRect whole = ink(tavlo::test::drawn(*label));
            label->setGeometry(shape);
            // The last inked row must lie above the real label's last row, or the text's end would
            // be cut off.
            EXPECT_LT(whole.bottom(), shape.height() - 1)
                << "the text needs " << whole.bottom() + 1 << " px, the label is " << shape.height() << " px high";
            // The pane shows what of it the stack around it shows.
            const QRect inStack(label->mapTo(shown.stack.view(), QPoint(0, 0)), shape.size());
            // The label's rectangle, mapped into the stack view's coordinates, must lie wholly
            // inside that view.
            EXPECT_TRUE(QRect(QPoint(0, 0), shown.stack.view()->size()).contains(inStack))
                << "outside the pane: " << inStack.x() << "," << inStack.y() << " " << inStack.width() << "x" << inStack.height();

            QGuiApplication::clipboard()->clear();
            // Focus comes as if reached by Tab; Ctrl+C must then copy the text, control characters
            // included.
            label->setFocus(Qt::TabFocusReason);
            QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
            EXPECT_EQ(QGuiApplication::clipboard()->text(), annKey() + QStringLiteral(",") + name) << "copied as it is";
        }
    }
}

TEST_F(BeAddedPaneTest, without_a_nickname_the_text_ends_with_the_comma)
{
    // A new user model on its own ini file has no nickname, and only the key is set.
    UserManager::replaceSharedManager(std::make_shared<UserManager>(
        userService, std::make_shared<UserModel>(std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/bare.ini")))));
    auto bare = UserManager::sharedManager()->user();
    bare->setPublicKey(annKey());
    ShownPane<PreferencesBeAddedViewController> shown;
    EXPECT_EQ(shown.pane->publicKeyLabel()->text(), annKey() + QStringLiteral(","));
    EXPECT_FALSE(shown.pane->qrCodeImage()->image().isNull());
}

// Opened before the core told the user's key: no code and no text that would add nobody,
// then both as soon as the key comes.
TEST_F(BeAddedPaneTest, the_code_and_text_come_when_the_users_key_arrives)
{
    // A new model again, this time with a nickname but no key yet.
    UserManager::replaceSharedManager(std::make_shared<UserManager>(
        userService, std::make_shared<UserModel>(std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/early.ini")))));
    UserManager::sharedManager()->user()->setNickname(QStringLiteral("Ben"));
    ShownPane<PreferencesBeAddedViewController> shown;
    EXPECT_EQ(shown.pane->publicKeyLabel()->text(), QString());
    EXPECT_TRUE(shown.pane->qrCodeImage()->image().isNull());

    // The fake service now holds the key, and asking the manager makes it fetch that key.
    userService->publicKey = annKey();
    bool answered = false;
    UserManager::sharedManager()->publicKeyWithCompletionHandler([&](const QString&) { answered = true; });
    // spin_until returns true once the completion handler has run.
    ASSERT_TRUE(spin_until([&] { return answered; }));
    EXPECT_EQ(shown.pane->publicKeyLabel()->text(), annKey() + QStringLiteral(",Ben"));
    EXPECT_FALSE(shown.pane->qrCodeImage()->image().isNull());
    // The manager keeps the fetched key as the local key.
    EXPECT_EQ(UserManager::sharedManager()->localPublicKey(), annKey());
}

class MoveAccountPaneTest : public PreferencesFixture {
protected:
    MoveAccountPaneTest()
    {
        // The export holds zero bytes; the explicit length 20 keeps every byte after the first
        // zero.
        user->setCountry(std::make_shared<CountryModel>("United States", "1", "US"));
        userService->exportedUser = QByteArray("exported\x00user\x01secret", 20);
    }
    // Six leading bytes, the last four of them length 3 and "Ann", then the exported bytes exactly
    // as the service gives them.
    QByteArray expectedPayload() const { return QByteArray("\x00\x01\x03" "Ann", 6) + userService->exportedUser; }
    void reveal(PreferencesMoveAccountViewController& pane, int answer)
    {
        // The fixture answers the warning with the button index given; in these tests 0 goes on to
        // the export and 1 cancels.
        answerAlertsWith(answer);
        QTest::mouseClick(pane.revealButton(), Qt::LeftButton);
    }
    // True only while the code image is on screen.
    bool codeShown(PreferencesMoveAccountViewController& pane) { return pane.qrCodeImage()->hasImage(); }
};

TEST_F(MoveAccountPaneTest, nothing_is_exported_or_drawn_before_the_reveal_and_a_cancelled_warning)
{
    ShownPane<PreferencesMoveAccountViewController> shown;
    EXPECT_FALSE(codeShown(*shown.pane));
    EXPECT_TRUE(shown.pane->revealButton()->isVisible());
    reveal(*shown.pane, 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].buttons.size(), 2);
    // Gives any queued export a chance to run before checking that none did.
    spin_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(codeShown(*shown.pane));
    EXPECT_EQ(userService->exports, 0);
}

TEST_F(MoveAccountPaneTest, the_revealed_code_reads_back_as_the_exact_payload)
{
    REQUIRE_ZBAR();
    ShownPane<PreferencesMoveAccountViewController> shown;
    reveal(*shown.pane, 0);
    ASSERT_TRUE(spin_until([&] { return codeShown(*shown.pane); }));
    EXPECT_FALSE(shown.pane->revealButton()->isVisible());
    const QImage& image = shown.pane->qrCodeImage()->image();
    // The image is made of whole 6 px modules, with no margin.
    EXPECT_EQ(image.width() % 6, 0);
    const auto read = scanned(image, dir);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->toHex(), expectedPayload().toHex());
    const QImage container = drawn(*shown.pane->qrCodeContainer());
    // The container behind the code is white at 1,1.
    EXPECT_EQ(pixelAt(container, 1, 1), QColor(Qt::white));
}

TEST_F(MoveAccountPaneTest, leaving_the_pane_forgets_the_code)
{
    ShownPane<PreferencesMoveAccountViewController> shown;
    reveal(*shown.pane, 0);
    ASSERT_TRUE(spin_until([&] { return codeShown(*shown.pane); }));
    // Hiding the stack counts as leaving the pane, and the code is cleared at once.
    shown.stack.view()->hide();
    EXPECT_FALSE(codeShown(*shown.pane));
    shown.stack.view()->show();
    QApplication::processEvents();
    EXPECT_FALSE(codeShown(*shown.pane)) << "coming back needs a new reveal";
    EXPECT_TRUE(shown.pane->revealButton()->isVisible());
}

TEST_F(MoveAccountPaneTest, a_payload_arriving_after_the_pane_was_left_is_dropped)
{
    ShownPane<PreferencesMoveAccountViewController> shown;
    reveal(*shown.pane, 0);
    // The export answers on the main queue, which has not run yet.
    shown.stack.view()->hide();
    // Waits until the export has run; its answer is then still waiting on the main queue.
    spin_until([&] { return userService->exports == 1; });
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(userService->exports, 1);
    // The late payload finds the pane left and is not shown.
    EXPECT_FALSE(codeShown(*shown.pane));
}

TEST_F(MoveAccountPaneTest, a_pane_that_goes_away_before_the_payload_arrives_is_left_alone)
{
    auto shown = std::make_unique<ShownPane<PreferencesMoveAccountViewController>>();
    reveal(*shown->pane, 0);
    // The pane and its stack are destroyed while the export's answer is still pending.
    shown.reset();
    spin_for(std::chrono::milliseconds(50));
    // Only the export count is checked after the pane is gone.
    EXPECT_EQ(userService->exports, 1);
}

}  // namespace
