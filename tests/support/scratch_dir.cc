/*
 * Scratch directories are made with mkdtemp under the temp folder and recorded with the creating
 * process's ID in a static registry. At normal exit the registry's destructor removes only the
 * entries whose ID matches the current process, so a forked child never deletes its parent's
 * directories. remove_scratch_dir deletes a directory early and drops its record so it is not
 * removed again.
 */
#include "support/scratch_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace vortan_test
{
namespace
{
// Directories made by this process, removed when it ends normally.
struct registry
{
  std::vector<std::pair<pid_t, std::string>> dirs;
  ~registry()
  {
    for(const auto &d : dirs)
      if(d.first == getpid())
        {
          std::error_code ec;
          std::filesystem::remove_all(d.second, ec);
        }
  }
};

registry &made()
{
  static registry r;
  return r;
}
}  // namespace

std::string temp_folder()
{
  const char *t = getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  // Trailing slashes are dropped but a lone slash stays: /tmp// becomes /tmp.
  while(dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

std::string make_scratch_dir(const char *prefix)
{
  std::string tmpl = temp_folder() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if(!mkdtemp(buf.data()))
    {
      perror(("mkdtemp " + tmpl).c_str());
      exit(1);
    }
  std::string dir = buf.data();
  made().dirs.emplace_back(getpid(), dir);
  return dir;
}

void remove_scratch_dir(const std::string &dir)
{
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto &dirs = made().dirs;
  dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [&](const auto &d) { return d.second == dir; }), dirs.end());
}
}  // namespace vortan_test
