#include "service/command_handler.h"

#include "common/md5.h"
#include "service/service_log.h"

namespace varnguard::service {
namespace {

// Fields a message must carry for its command to be carried out at all; with
// exactly this many the digest position holds the trailing empty entry and
// the digest check refuses it.
constexpr std::size_t kChkhostFields = 4;
constexpr std::size_t kDownloadFields = 5;

}  // namespace

CommandHandler::CommandHandler(platform::Env* env, std::string console_key,
                               PasswordStore* passwords, UpdateDownloader* downloader)
    : env_(env),
      console_key_(std::move(console_key)),
      passwords_(passwords),
      downloader_(downloader) {}

ConnectionAction CommandHandler::HandleMessage(std::string_view message, ReplyChannel* channel) {
  const MsgFields fields = SplitMessage(message);
  if (fields[0] != kProtocolTag) return ConnectionAction::kClose;
  if (fields[1] == "chkhost") {
    if (FieldCount(fields) < kChkhostFields) return ConnectionAction::kClose;
    return Chkhost(fields, channel);
  }
  if (fields[1] == "download") {
    if (FieldCount(fields) < kDownloadFields) return ConnectionAction::kClose;
    return Download(fields, channel);
  }
  // The tag alone or a command word the service does not know: the message
  // does no work, and a connection must not be kept by such messages.
  return ConnectionAction::kClose;
}

ConnectionAction CommandHandler::Chkhost(const MsgFields& fields, ReplyChannel* channel) {
  const std::string digest = Md5Hex(JoinEntries(fields, 4) + console_key_);
  if (console_key_.empty() || !DigestMatches(fields[4], digest)) {
    SvcLogError(env_, "chkhost - MD5 ERR");
    channel->Send(Reply("chkhost", "NULL", "1100"));
    return ConnectionAction::kClose;
  }
  const std::optional<std::string> password = passwords_->RefreshForChkhost();
  if (!password) {
    SvcLogError(env_, "chkhost - open password.txt err");
    channel->Send(Reply("chkhost", "NULL", "1101"));
    return ConnectionAction::kClose;
  }
  channel->Send(Reply("chkhost", "NULL", "1000") + std::string(kSeparator) + fields[2] + fields[3] +
                std::string(kSeparator) + *password);
  return ConnectionAction::kKeepOpen;
}

ConnectionAction CommandHandler::Download(const MsgFields& fields, ReplyChannel* channel) {
  const std::string password = passwords_->Current();
  const std::string digest = Md5Hex(JoinEntries(fields, 5) + password);
  if (password.empty() || !DigestMatches(fields[5], digest)) {
    SvcLogError(env_, "download - MD5 ERR");
    channel->Send(Reply("download", "NULL", "1120"));
    return ConnectionAction::kClose;
  }
  return downloader_->Run(fields, channel);
}

}  // namespace varnguard::service
