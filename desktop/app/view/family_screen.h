#pragma once
// The devices screen: the account's device seats, and a seat freed by
// unbinding the device on it. The dashboard embeds it as its devices section;
// alone it has a title bar of its own.

#include <QPointer>
#include <functional>
#include <memory>

#include "desktop/app/brand/brand.h"
#include "desktop/app/data/providers/account_providers.h"

class QDialog;
class QPushButton;
class QVBoxLayout;

namespace tarvo::app {

// Labels that name no device a person would recognise.
bool _isTechnicalLabel(const QString& label);
// The seat list's title for an account record.
QString DevicesTitle(const SubscriptionInfo& info);

class FamilyScreen : public brand::BrandBackground {
 public:
  FamilyScreen(AccountProviders& providers, bool embedded, QWidget* parent = nullptr,
               std::function<void()> onBack = {});
  ~FamilyScreen() override;

  bool resetting() const { return resetting_; }
  // The confirmation dialog shown now, or null.
  QDialog* dialog() const { return dialog_; }

  void _invalidateData();
  void _confirmResetDevice(const DeviceSlotInfo& seat);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Rebuild();
  void BuildContent();
  void SyncControls();
  QWidget* ErrorCard(const QString& text, std::function<void()> retry);
  QWidget* ManagedDevices(const SubscriptionInfo& info, const std::vector<DeviceSlotInfo>& seats);
  QWidget* ManagedDeviceRow(int64_t number, const DeviceSlotInfo* seat);
  QWidget* SoloDevicePair(const std::vector<DeviceSlotInfo>& seats);
  QWidget* PlatformDeviceCard(const QString& platform, const DeviceSlotInfo* seat);
  QPushButton* UnlinkButton(const QString& text, const QString& id, const DeviceSlotInfo& seat, QWidget* parent);
  void ShowMessage(const QString& text, bool success = false);

  AccountProviders& providers_;
  bool embedded_;
  bool resetting_ = false;
  bool first_frame_ = false;
  bool rebuilding_ = false;
  bool rebuild_again_ = false;
  QPointer<QDialog> dialog_;
  QVBoxLayout* list_;
  QWidget* content_ = nullptr;
  std::vector<QWidget*> refresh_controls_;
  std::vector<QPushButton*> unlink_buttons_;
  QMetaObject::Connection app_state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvo::app
