// An XML text parsed for a test: a text that does not parse fails the test
// with pugixml's reason and the text itself.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace vexl::test {

inline pugi::xml_document ParseXml(const std::string& xml, unsigned options = pugi::parse_default) {
  pugi::xml_document doc;
  const auto r = doc.load_string(xml.c_str(), options);
  EXPECT_TRUE(r) << r.description() << " in " << xml;
  return doc;
}

}  // namespace vexl::test
