// The service's own texts that are not plain ASCII, as GBK bytes: the
// console texts of /install and /uninstall, the service description and the
// restart entries.  Their translation unit alone is compiled with
// -fexec-charset=GBK; the rest of the service is compiled as usual and uses
// these.
#ifndef VARNGUARD_SERVICE_SERVICE_TEXTS_H_
#define VARNGUARD_SERVICE_SERVICE_TEXTS_H_

#include <string_view>

namespace varnguard::service::texts {

// Console texts; "%d" stands for the error number.
extern const std::string_view kInstallFailed;  // "...安装失败！错误编号：(%d)"
extern const std::string_view kInstalled;      // "...安装成功。"
extern const std::string_view kDeleteFailed;   // "删除...时发生错误，请重试。错误编号为：(%d)"
extern const std::string_view kDeleted;        // "删除...服务程序成功！"

// The description, around the vendor's web address.
extern const std::string_view kDescriptionHead;  // "...服务程序("
extern const std::string_view kDescriptionTail;  // ")。如果此服务被禁用，..."

// Event-log entries of the restart.
extern const std::string_view kRestartDone;    // "IIS重起成功！"
extern const std::string_view kRestartFailed;  // "IIS重起失败！"

}  // namespace varnguard::service::texts

#endif  // VARNGUARD_SERVICE_SERVICE_TEXTS_H_
