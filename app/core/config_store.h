#pragma once
// The published configuration of the running service: one immutable snapshot (AppConfig with its
// speed profile) at a time. Readers never see a value change under them: a unit of work (a request,
// a file writer, a cleanup pass, a status update) takes one snapshot and reads only that, so it sees
// the old or the new configuration, never a mix. main owns the one store; the command protocol
// reloads it and publishes a new profile; every other user only takes snapshots.
//
// Every function may be called from any thread; reloads are serialised among themselves.

#include <mutex>
#include <string>

#include "config.h"

class ConfigStore {
 public:
  // The built-in defaults, without a speed profile.
  ConfigStore();
  explicit ConfigStore(AppConfig initial);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  ConfigSnapshot get() const;
  void publish(AppConfig next);

  // Reads `config_path` over the current configuration (printing its warnings and summary) and the
  // speed profile its mode asks for from `speed_path`, and publishes both as one snapshot. False, with
  // the warning printed and the current snapshot kept, when the configuration file cannot be read.
  bool reload(const std::string& config_path, const std::string& speed_path);
  // Publishes the current configuration with the profile that `speed_path` holds in its mode (after a
  // speed calibration wrote it); returns the new snapshot.
  ConfigSnapshot reload_speed_profile(const std::string& speed_path);

 private:
  mutable std::mutex mtx_;  // guards current_
  std::mutex reload_mtx_;   // serialises reload and reload_speed_profile
  ConfigSnapshot current_;
};
