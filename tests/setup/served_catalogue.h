// The served side of the window tests: a product's files published below
// the test server's root with an age, and catalogues served under short
// names (an address must fit the installer's 64-byte slot), for the
// install, uninstall, signed-install and holder tests alike.
#pragma once

#include <filesystem>
#include <string>

#include "setup_driver.h"
#include "testutil.h"
#include "vexl/fileutil.h"

namespace vexl::test {

// A test catalogue: one package "Main" (its folder on the server and its
// file list) and the product "Prod" that installs it, with room for the
// elements a test adds.
struct TTestProduct {
  std::string Remote;                    // the package's folder on the server, ending in "\"
  std::string Files;                     // the package's file list
  std::string Caption = "Test Product";
  std::string Version = "1.0";
  std::string Uninstall;                 // the uninstall key
  std::string Folder;                    // the install folder
  std::string Head;                      // elements of the product before its files (services, ...)
  std::string FilesTail;                 // entries of the product's files after its package (Needs, ...)
  std::string Tail;                      // elements after the product's files (System, Sessions, ...)
  std::string OtherProducts;             // products before this one
  std::string Xml() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup>\r\n"
           " <Packages><Main><Path>" + Remote + "</Path><Files>" + Files + "</Files></Main></Packages>\r\n"
           " <Softwares>\r\n" + OtherProducts +
           "  <Prod><Description><Text lang=\"0\">" + Caption + "</Text></Description><Version>" + Version +
           "</Version>\r\n   <Uninstall>" + Uninstall + "</Uninstall><InstallPath>" + Folder + "</InstallPath>\r\n" +
           Head + "   <Files><Package>Main</Package>" + FilesTail + "</Files>" + Tail + "</Prod>\r\n </Softwares>\r\n" +
           "</Setup>\r\n";
  }
};

// The test server's root and port (from run-window-tests.sh).
class TServedRoot {
 public:
  TServedRoot() : FRoot(Env("VEXL_SETUP_ROOT")), FPort(Env("VEXL_SETUP_PORT")) {}
  bool Given() const { return !FRoot.empty() && !FPort.empty(); }
  const std::string& Port() const { return FPort; }
  // The root as a Windows path, and a remote path below it.
  std::string Root() const { return WinePath(FRoot); }
  std::string PathOf(const std::string& remote) const { return Root() + "\\" + remote; }

  // Writes bytes to a remote path ("\" between parts) with the age.
  void Publish(const std::string& remote, const std::string& bytes, std::uint32_t age) const {
    const std::string path = PathOf(remote);
    std::filesystem::create_directories(FsPath(vexl::ExtractFilePath(path)));
    WriteFile(path, bytes);
    EXPECT_TRUE(vexl::SetPathAge(path, age)) << path;
  }
  std::string Published(const std::string& remote) const { return ReadFile(PathOf(remote)); }

  // Serves the bytes as a catalogue of its own, C\<prefix><n>.xml; its
  // address through the server's port.
  std::string Serve(const std::string& xml, const std::string& prefix = "C") {
    static int serial = 0;
    FName = prefix + std::to_string(++serial) + ".xml";
    const std::string path = PathOf("C\\" + FName);
    std::filesystem::create_directories(FsPath(vexl::ExtractFilePath(path)));
    WriteFile(path, xml);
    return Address(FPort);
  }
  // The last catalogue served, through another port (a proxy's).
  std::string Address(const std::string& port) const { return "vexl://127.0.0.1:" + port + "/C/" + FName; }
  const std::string& Name() const { return FName; }

 private:
  std::string FRoot, FPort, FName;
};

}  // namespace vexl::test
