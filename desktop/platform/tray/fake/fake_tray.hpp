// A tray that keeps the icon and menu in memory, for tests: what each item reads, whether it
// is enabled or checked, which image is shown, every call made, and clicks on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/tray/tray.hpp"

namespace platform::tray::fake {

class FakeTray : public Tray {
 public:
  mivona::Status create(const IconLook& look, std::function<void(const std::string& id)> on_item) override;
  bool exists(std::string_view icon_id) const override;
  bool shown() const override;  // once created, while the desktop has a tray host
  mivona::Status set_icon(std::span<const uint8_t> png) override;
  mivona::Status set_icon_as_template(bool is_template) override;
  mivona::Status set_text(std::string_view item, std::string_view text) override;
  mivona::Status set_enabled(std::string_view item, bool enabled) override;
  mivona::Status set_checked(std::string_view item, bool checked) override;

  // Clicks an item as the user would (the callback runs on the calling thread).
  void click(const std::string& id);

  std::optional<IconLook> created() const;
  std::vector<uint8_t> icon() const;
  bool is_template() const;
  std::optional<MenuItem> item(std::string_view id) const;
  std::vector<std::string> calls() const;  // "icon", "template", "text:<id>", "enabled:<id>", "checked:<id>"
  void clear_calls();

  // A desktop with a tray host (the default) or without one.
  void set_host(bool present);

  // Makes every later call fail (creation included).
  void fail_from_now(bool fail = true);
  // Images the fake treats as undecodable.
  void refuse_image(std::vector<uint8_t> png);

 private:
  mivona::Status change(std::string_view item, std::string call, const std::function<void(MenuItem&)>& apply);
  mutable std::mutex mutex_;
  std::optional<IconLook> look_;
  std::vector<uint8_t> icon_;
  bool template_ = false;
  bool host_ = true;
  std::vector<MenuItem> items_;
  std::function<void(const std::string&)> on_item_;
  std::vector<std::string> calls_;
  bool failing_ = false;
  std::vector<std::vector<uint8_t>> refused_;
};

}  // namespace platform::tray::fake
