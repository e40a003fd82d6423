// Compiled with -fexec-charset=GBK (see CMakeLists.txt): every literal here
// is GBK in the program.
#include "service/service_texts.h"

namespace varnguard::service::texts {

const std::string_view kInstallFailed =
    "OrlentaIIS防火墙系统服务“VarnguardSer”安装失败！错误编号：(%d)";
const std::string_view kInstalled = "OrlentaIIS防火墙系统服务“VarnguardSer”安装成功。";
const std::string_view kDeleteFailed =
    "删除“OrlentaIIS防火墙系统”服务程序时发生错误，请重试。错误编号为：(%d)";
const std::string_view kDeleted = "删除“OrlentaIIS防火墙系统”服务程序成功！";

const std::string_view kDescriptionHead = "OrlentaIIS防火墙系统服务程序(";
const std::string_view kDescriptionTail =
    ")。如果此服务被禁用，这台服务器将无法使用群集管理和批量自动更新功能！";

const std::string_view kRestartDone = "IIS重起成功！";
const std::string_view kRestartFailed = "IIS重起失败！";

}  // namespace varnguard::service::texts
