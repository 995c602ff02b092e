// An x64 product's running program and the 32-bit installer that updates
// it: the real Setup.exe under Wine against the real vexl-server on
// loopback. The program (the 64-bit sample window program, which holds its
// own executable) starts its installer copy in "AUTO"; the update closes
// it, replaces it and starts the new one.
//
// Run through run-window-tests.sh: VEXL_SETUP_PORT and VEXL_SETUP_ROOT name
// the server and its folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "desktopshell.h"
#include "processes.h"
#include "served_catalogue.h"
#include "setup_driver.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = vexl::LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});

// Ends, when it goes out of scope, every process that runs the file.
struct EndProcessesOf {
  std::string Exe;
  ~EndProcessesOf() {
    for (const std::uint32_t id : vexl::engine::FindHolders(Exe)) {
      if (id == GetCurrentProcessId()) continue;
      const vexl::win::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
      if (p && TerminateProcess(p.get(), 0)) WaitForSingleObject(p.get(), 30000);
    }
  }
};

TEST(HoldersWindow, AutoUpdateClosesTheRunningX64ProgramReplacesItAndStartsItAgain) {
  TServedRoot served;
  ASSERT_TRUE(served.Given()) << "run through run-window-tests.sh";
  const std::string sample = vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleApp64.exe";
  ASSERT_TRUE(fs::exists(FsPath(sample))) << sample << " is not built (the SampleApp64 target)";
  const std::string remote = "Holders\\X64\\", folder = "C:\\VexlInstallTests\\HoldersX64\\";
  const std::string exe = folder + "bin\\SampleApp64.exe";
  fs::remove_all(FsPath(folder));
  // The program at a version and the catalogue that offers it; its address.
  const auto publish = [&](const std::string& bytes, std::uint32_t age, const std::string& version) {
    served.Publish(remote + "bin\\SampleApp64.exe", bytes, age);
    TTestProduct product;
    product.Remote = remote;
    product.Files = "bin\\SampleApp64.exe|bin";
    product.Caption = "Holder 64";
    product.Version = version;
    product.Uninstall = "VexlHoldersX64";
    product.Folder = folder;
    product.Head = "   <Architecture>x64</Architecture>\r\n";
    return served.Serve(product.Xml(), "HX");
  };
  EndProcessesOf ended{exe};

  // Version 1 installed through the window.
  const std::string v1 = ReadFile(sample);
  const std::string address1 = publish(v1, kOld, "1");
  ASSERT_FALSE(HasFatalFailure());
  {
    TSetupProcess setup(SetupExe(), address1);
    ASSERT_TRUE(setup.Window()) << "no window";
    ASSERT_EQ(setup.Selected(), 0) << "the x64 product is offered on a 64-bit system";
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    const std::string memo = Text(setup.Control(idInstallMsg));
    EXPECT_NE(memo.find("Install Completed!"), std::string::npos) << memo;
    EXPECT_TRUE(setup.Cancel());
  }
  ASSERT_TRUE(ReadFile(exe) == v1) << "version 1 of the program is not installed";

  // Version 2: the same program with other bytes, newer on the server.
  const std::string v2 = v1 + std::string(4096, 'v');
  const std::string address2 = publish(v2, kNew, "2");
  ASSERT_FALSE(HasFatalFailure());
  const std::string copy = CopySetupTo(folder + "Setup.exe", address2);
  ASSERT_FALSE(copy.empty());

  // The program runs and starts its installer copy, as a product updates
  // itself; it holds its own executable until it ends.
  const std::string title = "Vexl holder x64 " + std::to_string(GetCurrentProcessId());
  std::wstring line = Wide("\"" + exe + "\" \"/title:" + title + "\" \"/run:\\\"" + copy + "\\\" AUTO\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "cannot start " << exe << ": error " << GetLastError();
  const vexl::win::Handle program(pi.hProcess), thread(pi.hThread);

  // The update closes the program, replaces it and removes its copy: once
  // the copy is gone, the program has ended.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(copy)); }, 240)) << "the installer copy did not remove itself";
  EXPECT_TRUE(Eventually([&] { return WaitForSingleObject(program.get(), 0) == WAIT_OBJECT_0; }, 30))
      << "the running program was not closed";
  const std::vector<std::string> run = LastRun(LogLines(folder), "Update");
  ASSERT_FALSE(run.empty()) << ReadFile(folder + "Setup.log");
  EXPECT_EQ(run.back(), "Update Completed!") << ::testing::PrintToString(run);
  EXPECT_NE(std::find(run.begin(), run.end(), "Update: SampleApp64.exe [Successed]"), run.end())
      << ::testing::PrintToString(run);
  EXPECT_TRUE(ReadFile(exe) == v2) << "the program was not replaced";

  // The program of the new file was started again: a process other than
  // the closed one runs it.
  std::vector<std::uint32_t> now;
  EXPECT_TRUE(Eventually([&] {
    now = vexl::engine::FindHolders(exe);
    return !now.empty();
  }, 30)) << "the program was not started again";
  for (const std::uint32_t id : now) {
    EXPECT_NE(id, pi.dwProcessId);
    EXPECT_TRUE(vexl::SameText(vexl::engine::ProcessExePath(id), exe)) << vexl::engine::ProcessExePath(id);
    // Started by the desktop's shell, not by the installer, which runs
    // elevated: the shell's process is its parent, and it has the shell's
    // rights (under Wine every process is elevated, the shell's too).
    const DWORD shell = ShellProcess();
    EXPECT_EQ(vexl::engine::FindProcessByModule({}, id), shell)
        << "not started by the desktop's shell (process " << shell << ")";
    const TRights program = RightsOf(id), desktop = RightsOf(shell);
    EXPECT_TRUE(program.Read && desktop.Read) << program << "; " << desktop;
    EXPECT_EQ(program, desktop) << "the program's rights are not the shell's";
  }
}

}  // namespace
