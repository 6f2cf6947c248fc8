// The devices screen offscreen against the fake account service: the
// technical-label table, an owner's trio, a member's one seat, a solo pair
// with nothing bound, and the unbind dialog that opens once however often
// "Отвязать" is pressed.

#include "desktop/app/view/family_screen.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/widgets.h"
#include "desktop/app/view/app_shell.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;
using testing::SpinUntil;

// The rows pin both edges of the run rule: 19 unbroken characters still pass as a name and 20 do
// not. In the row with a blank the parts are 10 and 14 characters long, so neither reaches 20
// although together they would.
TEST(DeviceLabels, TechnicalLabelTable) {
  const std::pair<QString, bool> rows[] = {
      {"Игровой ПК", false},
      {"PC DESKTOP-42", false},
      {"device_7f3a", true},
      {"My DEVICE_phone", true},  // compared lower-cased
      {"android:9b1c", true},
      {"Indefinite", true},
      {"lwmr-client", true},
      {"abcdefghij0123456789abcd", true},  // a 24-character run
      {"abcdefghij012345678", false},      // 19 characters
      {"abcdefghij0123456789", true},      // 20
      {"abcdefghij 0123456789abcd", false},  // a blank breaks the run
      {"ABCDEFGHIJ0123456789ABCD", true},  // lower-cased first
  };
  // All rows share this one assertion, so the label is streamed out to tell which row failed.
  for (const auto& [label, technical] : rows) EXPECT_EQ(_isTechnicalLabel(label), technical) << label.toStdString();
}

// A limit without a name of its own, here 2, falls back to the general title, and the member case
// has the same limit as the trio to show that the role is looked at before the count.
TEST(DeviceLabels, TitleBySeatCountAndRole) {
  auto info = [](const char* role, int64_t limit) {
    SubscriptionInfo s;
    s.role = role;
    s.slotsLimit = limit;
    return s;
  };
  EXPECT_EQ(DevicesTitle(info("owner", 5)), "Квинтет");
  EXPECT_EQ(DevicesTitle(info("owner", 3)), "Трио");
  EXPECT_EQ(DevicesTitle(info("owner", 1)), "Соло");
  EXPECT_EQ(DevicesTitle(info("owner", 2)), "Ваш тариф");
  EXPECT_EQ(DevicesTitle(info("member", 3)), "Ваше место");
}

// Member order matters here: members are destroyed in reverse, so the screen goes before the
// container whose account it refers to, and both go before the fake service.
class FamilyScreenTest : public ::testing::Test {
 protected:

  // A signed-in container whose account has this record and these seats.
  void SignIn(JsonValue subscription, JsonValue seats) {
    // The record and seats are given to the service before the container and the screen exist, so
    // their first request already gets this test's data.
    JsonValue control = JsonValue::object();
    control["subscription"] = subscription;
    control["slots"] = seats;
    service.Control(control);
    JsonValue minted = service.Control(JsonValue{{"mint", JsonValue{{"user", "user@example.test"}}}});
    JsonValue stored = JsonValue::object();
    stored["token"] = minted["token"];
    stored["model"] = minted["record"];
    auto store = std::make_shared<MemorySecureStore>();
    // The same session text goes into the store and into the container's constructor, so the two
    // cannot disagree about who is signed in.
    store->entries[kStoredSessionKey] = stored.dump();
    container = std::make_unique<AppContainer>(store, stored.dump(), RunnerChannels{});
    screen = std::make_unique<FamilyScreen>(container->account, false);
    screen->resize(700, 800);
    screen->show();
  }

  template <typename T>
  T* Find(const QString& name) {
    return screen->findChild<T*>(name);
  }
  // Missing widgets come back as text instead of null, so a failed comparison prints what was
  // absent and the test does not crash.
  QString StatusOf(const QString& row) {
    auto* r = Find<QWidget>(row);
    if (r == nullptr) return "(no row)";
    auto* s = r->findChild<QLabel*>("device-status");
    return s ? s->text() : "(no status)";
  }
  // The two layouts share no widget name that could be waited for: seat rows come with the count
  // label, the solo pair with its platform cards. Either one means the seats have arrived.
  bool Loaded() {
    return Find<QLabel>("family-bound-count") != nullptr || Find<QWidget>("solo-device-windows") != nullptr;
  }

  QApplication& app_ = testing::Widgets();  // before anything that needs the loop
  testing::FakeAccountService service;
  std::unique_ptr<AppContainer> container;
  std::unique_ptr<FamilyScreen> screen;
};

// The id is derived from the number: Seat(3, ...) has the id "s3" and slot_number 3.
JsonValue Seat(int n, bool bound, const char* label, const char* platform, bool shared = false) {
  return JsonValue{{"id", "s" + std::to_string(n)}, {"slot_number", n},   {"device_bound", bound},
                   {"device_label", label},         {"shared", shared},  {"platform", platform}};
}

// The service lists only seats 1 and 3, yet row 2 must appear as free because the limit is 3, and
// the count reads 2 of 3. Seat 3 carries a technical label, so its name falls back to the seat
// number.
TEST_F(FamilyScreenTest, OwnerOfATrioWithSeatTwoFree) {
  SignIn(JsonValue{{"slots_limit", 3}, {"role", "owner"}},
         JsonValue::array({Seat(1, true, "Игровой ПК", "windows"), Seat(3, true, "device_abc", "android", true)}));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(); }));
  ASSERT_TRUE(SpinUntil([&] { return Find<QLabel>("family-bound-count")->text() == "Привязано устройств: 2 из 3"; }));
  EXPECT_EQ(StatusOf("device-slot-1"), "Привязано");
  EXPECT_EQ(StatusOf("device-slot-2"), "Свободно");
  EXPECT_EQ(StatusOf("device-slot-3"), "Привязано · Семейное место");
  EXPECT_EQ(Find<QWidget>("device-slot-1")->findChild<QLabel*>("device-name")->text(), "Игровой ПК");
  EXPECT_EQ(Find<QWidget>("device-slot-3")->findChild<QLabel*>("device-name")->text(), "Место 3");
  EXPECT_NE(Find<QPushButton>("device-unlink-1"), nullptr);
  EXPECT_EQ(Find<QPushButton>("device-unlink-2"), nullptr);
  // The title is looked for by its text among all labels of the screen.
  bool trio = false;
  for (auto* l : screen->findChildren<QLabel*>()) trio |= l->text() == "Трио";
  EXPECT_TRUE(trio);
}

// The record's limit is 3, but a member's count is out of 1: only the assigned seat is shown and
// counted.
TEST_F(FamilyScreenTest, MemberSeesTheAssignedSeatOnly) {
  SignIn(JsonValue{{"slots_limit", 3}, {"role", "member"}, {"assigned_slot", 2}},
         JsonValue::array({Seat(2, false, "", "")}));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(); }));
  EXPECT_NE(Find<QWidget>("device-slot-2"), nullptr);
  EXPECT_EQ(Find<QWidget>("device-slot-1"), nullptr);
  EXPECT_EQ(Find<QLabel>("family-bound-count")->text(), "Привязано устройств: 0 из 1");
}

// The policy in the record picks the pair layout even though the seat list is empty, so both
// platform cards must come from the layout itself and neither may offer to unbind.
TEST_F(FamilyScreenTest, SoloPairWithNoSeatsShowsTwoFreeCards) {
  SignIn(JsonValue{{"slots_limit", 2}, {"role", "owner"}, {"device_slot_policy", "solo_platform_pair"}},
         JsonValue::array());
  ASSERT_TRUE(SpinUntil([&] { return Loaded(); }));
  for (const char* p : {"android", "windows"}) {
    auto* card = Find<QWidget>(QString("solo-device-") + p);
    ASSERT_NE(card, nullptr) << p;
    EXPECT_EQ(card->findChild<QLabel*>("device-status")->text(), "Свободно");
    bool hint = false;
    for (auto* l : card->findChildren<QLabel*>())
      hint |= l->text() == "Войдите в Tarvo на устройстве и нажмите «Подключить».";
    EXPECT_TRUE(hint) << p;
    EXPECT_EQ(Find<QPushButton>(QString("solo-unlink-") + p), nullptr);
  }
}

// Opening is tried three ways: a click, a second click on the button the first one disabled, and a
// direct call that goes round the button and so reaches the guard inside _confirmResetDevice.
TEST_F(FamilyScreenTest, UnlinkPressedTwiceOpensOneDialogAndCancelReenables) {
  SignIn(JsonValue{{"slots_limit", 3}, {"role", "owner"}},
         JsonValue::array({Seat(1, true, "Игровой ПК", "windows")}));
  ASSERT_TRUE(SpinUntil([&] { return Find<QPushButton>("device-unlink-1") != nullptr; }));
  auto* unlink = Find<QPushButton>("device-unlink-1");
  QTest::mouseClick(unlink, Qt::LeftButton);
  QTest::mouseClick(unlink, Qt::LeftButton);
  DeviceSlotInfo seat;
  seat.slotNumber = 1;
  seat.deviceBound = true;
  screen->_confirmResetDevice(seat);
  EXPECT_EQ(screen->findChildren<QDialog*>().size(), 1);
  EXPECT_TRUE(screen->resetting());
  EXPECT_FALSE(unlink->isEnabled());
  // Passes both when there is no retry button and when there is one that is disabled.
  EXPECT_FALSE(Find<QPushButton>("family-retry") != nullptr && Find<QPushButton>("family-retry")->isEnabled());
  QDialog* dialog = screen->dialog();
  ASSERT_NE(dialog, nullptr);
  // The title is that of the windows seat clicked first; the seat made by hand above sets no
  // platform, so the direct call has not replaced the dialog.
  EXPECT_EQ(dialog->windowTitle(), "Отвязать ПК?");
  QTest::mouseClick(dialog->findChild<QPushButton*>("unlink-cancel"), Qt::LeftButton);
  // Read without spinning the loop: cancelling has to restore the state within the click itself.
  EXPECT_FALSE(screen->resetting());
  EXPECT_TRUE(unlink->isEnabled());
  service.Reset();

  // Confirmed: the seat is reset and the success message shown.
  QTest::mouseClick(unlink, Qt::LeftButton);
  ASSERT_NE(screen->dialog(), nullptr);
  QTest::mouseClick(screen->dialog()->findChild<QPushButton*>("unlink-confirm"), Qt::LeftButton);
  // Confirming sends a request, so unlike cancelling the end of the reset has to be waited for.
  ASSERT_TRUE(SpinUntil([&] { return !screen->resetting(); }));
  QLabel* snack = brand::CurrentSnackBar(screen.get());
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->text(), "Устройство отвязано, место свободно.");
  bool reset = false;
  // The body is compared as exact text, so an extra field or other spacing in the request would
  // fail here.
  for (const auto& r : service.Requests())
    reset |= r["path"] == "/api/tarvo/device-slot/reset" && r["body"] == "{\"slot_number\":1}";
  EXPECT_TRUE(reset);
}

// The scripted message has blanks around it and is expected without them. After a refusal the seat
// stays bound, so its button must be there and enabled for another try.
TEST_F(FamilyScreenTest, RefusedResetShowsTheServiceMessage) {
  SignIn(JsonValue{{"slots_limit", 3}, {"role", "owner"}},
         JsonValue::array({Seat(2, true, "Ноутбук", "android")}));
  ASSERT_TRUE(SpinUntil([&] { return Find<QPushButton>("device-unlink-2") != nullptr; }));
  service.Script("POST /api/tarvo/device-slot/reset",
                 JsonValue::array({JsonValue{{"status", 409}, {"json", JsonValue{{"message", " Место занято. "}}}}}));
  QTest::mouseClick(Find<QPushButton>("device-unlink-2"), Qt::LeftButton);
  ASSERT_NE(screen->dialog(), nullptr);
  EXPECT_EQ(screen->dialog()->windowTitle(), "Отвязать телефон?");
  QTest::mouseClick(screen->dialog()->findChild<QPushButton*>("unlink-confirm"), Qt::LeftButton);
  ASSERT_TRUE(SpinUntil([&] { return !screen->resetting(); }));
  QLabel* snack = brand::CurrentSnackBar(screen.get());
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->text(), "Место занято.");
  EXPECT_TRUE(Find<QPushButton>("device-unlink-2")->isEnabled());
}

}  // namespace
}  // namespace tarvo::app
