// The page's routes: "/" and the exact asset paths under /app/ answer the
// page carried in the binary, with its content policy; every other path keeps
// the router's answers. The table holds the source files byte for byte, and
// everything the page refers to is in it.
#include "web/routes/page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/env.h"
#include "support/fake_writer.h"
#include "web/endpoint.h"

namespace zem::web {
namespace {

namespace fs = std::filesystem;
using zem::testing::FakeWriter;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const page::File* Find(std::string_view name) {
  for (const page::File& f : page::Files())
    if (f.name == name) return &f;
  return nullptr;
}

FakeWriter Serve(Router& r, const std::string& method, const std::string& path, const std::string& if_none_match = "") {
  Request req;
  req.method = method;
  req.path = path;
  req.remote_addr = "127.0.0.1:1";
  if (!if_none_match.empty()) req.headers.Set("If-None-Match", if_none_match);
  FakeWriter w;
  r.Serve(req, w);
  return w;
}

TEST(PageRoutes, ExactPathsOnly) {
  std::unique_ptr<Router> r = BuildRouter(true);
  struct Case {
    std::string method, path;
    int status;
    std::string type;  // of a 200
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/app/main.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/app/app.css", 200, "text/css; charset=utf-8"},
      {"GET", "/app/icon.svg", 200, "image/svg+xml"},
      {"GET", "/app", 404, ""},
      {"GET", "/app/", 404, ""},
      {"GET", "/app/x", 404, ""},
      {"GET", "/app/index.html", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/App/main.js", 404, ""},
      {"GET", "/app/MAIN.JS", 404, ""},
      {"GET", "/app/app/main.js", 404, ""},
      {"POST", "/", 404, ""},
      {"HEAD", "/", 404, ""},
      {"GET", "/app/main.js/", 301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    FakeWriter w = Serve(*r, c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain");
      EXPECT_FALSE(w.headers.Has("Content-Security-Policy"));
    }
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Location"), "/app/main.js");
    }
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(w.headers.Get("Content-Security-Policy"), "default-src 'self'");
      EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
      const page::File* f = Find(c.path == "/" ? "index.html" : c.path.substr(1));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(w.body, f->data);
    }
  }
}

TEST(PageRoutes, UnchangedFileAnswersNotModified) {
  std::unique_ptr<Router> r = BuildRouter(true);
  const std::string tag = Serve(*r, "GET", "/app/main.js").headers.Get("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(tag, Serve(*r, "GET", "/").headers.Get("ETag"));
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304}, {"\"other\"", 200}, {"", 200},
  };
  for (const Case& c : cases) {
    FakeWriter w = Serve(*r, "GET", "/app/main.js", c.header);
    EXPECT_EQ(w.status, c.status) << c.header;
    EXPECT_EQ(w.body.empty(), c.status == 304) << c.header;
    EXPECT_EQ(w.headers.Get("ETag"), tag);
  }
}

// The binary carries exactly the files of src/web/page, within the page's
// weight budget, and every file the page names is among them.
TEST(PageFiles, CarryTheSourcesAndEverythingTheyName) {
  const fs::path dir = fs::path(zem::testing::SourceDir()) / "src/web/page";
  std::set<std::string> sources;
  sources.insert("index.html");
  for (const auto& e : fs::recursive_directory_iterator(dir / "app")) {
    if (e.is_regular_file()) sources.insert(fs::relative(e.path(), dir).string());
  }
  std::set<std::string> embedded;
  size_t total = 0;
  for (const page::File& f : page::Files()) {
    embedded.insert(std::string(f.name));
    total += f.data.size();
    EXPECT_EQ(f.data, Slurp(dir / f.name)) << f.name << " differs from its source: rebuild";
  }
  EXPECT_EQ(embedded, sources);
  EXPECT_LT(total, 200u * 1024) << "the page weighs more than its budget";

  // "/app/x" in the page and "from './x.js'" in its modules.
  const std::regex ref(R"re(/app/([A-Za-z0-9_./-]+)|from '\./([A-Za-z0-9_./-]+)')re");
  for (const page::File& f : page::Files()) {
    const std::string text(f.data);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string name = "app/" + ((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
      EXPECT_NE(Find(name), nullptr) << f.name << " names " << name << ", which the binary does not carry";
    }
  }
}

}  // namespace
}  // namespace zem::web
