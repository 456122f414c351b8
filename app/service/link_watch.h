#pragma once
// The LiDAR link as a request sees it: up or not, how often it was lost, and what the device said
// about itself. The link supervisor (lidar_link.h) provides it in the service; tests give a fixed one.

#include <cstdint>
#include <string>
#include <utility>

// The link at one moment: up (scan lines flowing) and how often it was lost so far.
struct LinkMark {
  bool up = true;
  std::uint64_t losses = 0;
};

// What the device said about itself at the last bring-up; a field stays empty when its read got no
// answer.
struct DeviceIdentity {
  std::string sn;
  std::string pn;
  std::string sdk;
  std::string firmware;
};

class LinkWatch {
 public:
  virtual ~LinkWatch() = default;
  // The link now, looked at afresh (a link the device closed a moment ago counts as lost). Any thread.
  virtual LinkMark mark() = 0;
  // The identity of the last bring-up (all empty before). Any thread.
  virtual DeviceIdentity identity() const = 0;
};

// True when the link was down at `at_start` or has been lost since: a request that began at
// `at_start` and ends now did not get the whole of its data.
inline bool lost_since(LinkWatch& link, const LinkMark& at_start) {
  return !at_start.up || link.mark().losses != at_start.losses;
}

// The identity as a recording keeps it: "key=value" lines (sn, pn, firmware, source=service).
std::string identity_text(const DeviceIdentity& id);

// A link that is always up with a fixed identity: where nobody watches the link (the offline tools,
// tests of the request logic).
class SteadyLink : public LinkWatch {
 public:
  explicit SteadyLink(DeviceIdentity id = {}) : id_(std::move(id)) {}
  LinkMark mark() override { return LinkMark{}; }
  DeviceIdentity identity() const override { return id_; }

 private:
  DeviceIdentity id_;
};
