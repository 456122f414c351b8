// The console of the Windows service: its lines in the day folder's service.log, a file a day, so the
// retention removes them with their day.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"
#include "service_host.h"
#include "support/temp_dir.h"

namespace {

std::time_t at(int day, int hour) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return platform::from_local_tm(tm);
}

TEST(ServiceLog, LinesGoToTheFileOfTheirDayInUtf8) {
  testsupport::TempDir dir;
  {
    ServiceLog log(dir.file("data"));
    log.append_at("[TCP] 初始化完成", false, true, at(15, 23));
    log.append_at("[错误] 雷达连接失败", true, true, at(15, 23));
    log.append_at("无换行 ", false, false, at(15, 23));
    log.append_at("[清理] 新的一天", false, true, at(16, 0));
  }
  EXPECT_EQ(testsupport::read_file(dir.file("data/20260315/service.log")),
            "[TCP] 初始化完成\n[错误] 雷达连接失败\n无换行 ");
  EXPECT_EQ(testsupport::read_file(dir.file("data/20260316/service.log")), "[清理] 新的一天\n");
  // A later run appends to the day's file.
  ServiceLog again(dir.file("data"));
  again.append_at("[服务] 再次启动", false, true, at(16, 8));
  EXPECT_EQ(testsupport::read_file(dir.file("data/20260316/service.log")),
            "[清理] 新的一天\n[服务] 再次启动\n");
}

}  // namespace
