// The fake's tree, its record of operations, and the roles of the process: ProcessFacts,
// WallClock, Processors and StandardStreams.
#include "fake/fake_platform.h"

#include <cerrno>
#include <system_error>

namespace zantor::testing {

std::string FakePlatform::parent_of(const std::string& path) {
  size_t slash = path.rfind(kSeparator);
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

FakeNode& FakePlatform::add_dir(const std::string& path) {
  auto lock = hold();
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  FakeNode& node = nodes[path];
  if (!node.directory) node.inode = next_inode++;
  node.directory = true;
  node.attrib |= kAttrDirectory;
  return node;
}

FakeNode& FakePlatform::add_file(const std::string& path, std::string bytes) {
  auto lock = hold();
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  FakeNode& node = nodes[path];
  node = FakeNode();
  node.bytes = std::move(bytes);
  node.inode = next_inode++;
  return node;
}

FakeNode& FakePlatform::add_link(const std::string& path, const std::string& target) {
  auto lock = hold();
  FakeNode& node = add_file(path);
  node.link = target;
  node.mode = 0777;
  node.size = static_cast<int64_t>(target.size());  // lstat's size of a link
  return node;
}

FakeNode& FakePlatform::add_hard_link(const std::string& path, const std::string& existing) {
  auto lock = hold();
  FakeNode copy = nodes.at(existing);
  ++copy.links;
  for (auto& [name, node] : nodes)
    if (node.inode == copy.inode) node.links = copy.links;
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  return nodes[path] = copy;
}

FakeNode& FakePlatform::add_fifo(const std::string& path) {
  auto lock = hold();
  FakeNode& node = add_file(path);
  node.special = true;
  return node;
}

FakeNode* FakePlatform::node_by_inode(uint64_t inode) {
  auto lock = hold();
  for (auto& [path, node] : nodes)
    if (node.inode == inode) return &node;
  return nullptr;
}

// --- The record of operations -----------------------------------------------------------

void FakePlatform::record(const std::string& op, const std::string& path) {
  auto lock = hold();
  operations.push_back(path.empty() ? op : op + " " + path);
  if (on_operation) on_operation(op, path);
}

void FakePlatform::file_op(const std::string& op, const std::string& path) {
  auto lock = hold();
  if (on_file_op) on_file_op(op, path);
}

size_t FakePlatform::first_operation(const std::string& op) const {
  for (size_t i = 0; i < operations.size(); ++i) {
    const std::string& o = operations[i];
    if (o == op || (o.size() > op.size() && o.compare(0, op.size(), op) == 0 && o[op.size()] == ' '))
      return i;
  }
  return operations.size();
}

// --- ProcessFacts, WallClock, Processors ----------------------------------------------------

std::string FakePlatform::program_dir(const char*) {
  record("program_dir");
  return program_directory;
}

std::string FakePlatform::host_name() {
  record("host_name");
  return host;
}

bool FakePlatform::locale_is_utf8() {
  record("locale_is_utf8");
  return utf8_locale;
}

int64_t FakePlatform::process_id() {
  record("process_id");
  return pid;
}

void FakePlatform::sleep_ms(unsigned milliseconds) {
  auto lock = hold();
  record("sleep_ms");
  slept_ms += milliseconds;
}

int FakePlatform::random_id(std::string& id) {
  record("random_id");
  if (fail_random_id != 0) return fail_random_id;
  id = run_id;
  return 0;
}

std::string FakePlatform::login_user() {
  record("login_user");
  return login_name;
}

std::string FakePlatform::state_directory() {
  record("state_directory");
  return service_state_dir;
}

int FakePlatform::account_name(bool group, uint32_t id, std::string& name) {
  auto lock = hold();
  record("account_name");
  name.clear();
  if (fail_account_name != 0) return fail_account_name;
  if (auto it = accounts.find({group, id}); it != accounts.end()) name = it->second;
  return 0;
}

uint64_t FakePlatform::steady_ms() {
  auto lock = hold();
  record("steady_ms");
  return steady_start + slept_ms;
}

int64_t FakePlatform::now_utc() {
  record("now_utc");
  return clock;
}

unsigned FakePlatform::online_processors() {
  record("online_processors");
  return processors;
}

std::thread FakePlatform::start_thread(std::function<void()> body) {
  auto lock = hold();
  record("start_thread");
  if (threads_left == 0) throw std::system_error(EAGAIN, std::generic_category());
  if (threads_left > 0) --threads_left;
  ++threads_started;
  return std::thread(std::move(body));
}

// --- StandardStreams -----------------------------------------------------------------------

void FakePlatform::out(std::string_view text) {
  auto lock = hold();
  record("out");
  output.append(text);
}

void FakePlatform::flush_out() {
  auto lock = hold();
  record("flush_out");
  ++flushes;
}

int FakePlatform::check_out() {
  auto lock = hold();
  record("check_out");
  ++flushes;
  return fail_out;
}

void FakePlatform::write_stderr(std::string_view text) {
  auto lock = hold();
  record("write_stderr");
  errout.append(text);
}

}  // namespace zantor::testing
