/*
 * isapi.h - the binary interface between a web server (vgdhost) and an
 * extension library such as Varnguard.so.
 *
 * The library exports the filter entry points GetFilterVersion and
 * HttpFilterProc and the extension entry points GetExtensionVersion,
 * HttpExtensionProc and TerminateExtension.  The server fills the structures
 * below and calls back through the function pointers they carry.  Names and
 * numbers are the conventional ones of this interface, so code written for it
 * reads the same on every platform; the types are fixed-width so both sides
 * agree on the layout whatever compiler built them.
 *
 * Error codes.  A server callback that fails returns FALSE and leaves the
 * reason, as one of the ERROR_* numbers below, in the calling thread's errno;
 * GetLastError() reads it back.  errno is the one thread-local value that the
 * C library shares between the program and every library it loads, which is
 * why it carries the code across the boundary.
 */
#ifndef VARNGUARD_ISAPI_ISAPI_H_
#define VARNGUARD_ISAPI_ISAPI_H_

#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The names below are the interface's own (struct tags such as
 * _HTTP_FILTER_CONTEXT that libraries written for it name), and the header is
 * C as well as C++, where a function without parameters is written (void).
 * NOLINTBEGIN(bugprone-reserved-identifier, modernize-redundant-void-arg) */

/* ---------------------------------------------------------------- types -- */

typedef uint32_t DWORD;
typedef uint16_t USHORT;
typedef int32_t BOOL;
typedef unsigned char BYTE;
typedef char CHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef uintptr_t ULONG_PTR;
typedef void* HCONN;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Calling convention marker; the platform's default convention is used. */
#define WINAPI

#define MAKELONG(low, high) ((DWORD)(((DWORD)(USHORT)(low)) | (((DWORD)(USHORT)(high)) << 16)))

/* ------------------------------------------------------- error numbers -- */

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_NOT_SUPPORTED 50
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_NO_DATA 232
#define ERROR_INVALID_INDEX 1413

static inline DWORD GetLastError(void) { return (DWORD)errno; }
static inline void SetLastError(DWORD code) { errno = (int)code; }

/* ================================================================ filter == */

#define HTTP_FILTER_MAJOR 6
#define HTTP_FILTER_MINOR 0
#define HTTP_FILTER_REVISION MAKELONG(HTTP_FILTER_MINOR, HTTP_FILTER_MAJOR)

#define SF_MAX_USERNAME 257
#define SF_MAX_PASSWORD 257
#define SF_MAX_AUTH_TYPE 33
#define SF_MAX_FILTER_DESC_LEN 257

/* Notification flags: which events a filter asks for (dwFlags of
 * HTTP_FILTER_VERSION), and the notification type handed to HttpFilterProc. */
#define SF_NOTIFY_SECURE_PORT 0x00000001u
#define SF_NOTIFY_NONSECURE_PORT 0x00000002u
#define SF_NOTIFY_READ_RAW_DATA 0x00008000u
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000u
#define SF_NOTIFY_AUTHENTICATION 0x00002000u
#define SF_NOTIFY_URL_MAP 0x00001000u
#define SF_NOTIFY_ACCESS_DENIED 0x00000800u
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400u
#define SF_NOTIFY_LOG 0x00000200u
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100u
#define SF_NOTIFY_END_OF_REQUEST 0x00000080u
#define SF_NOTIFY_SEND_RESPONSE 0x00000040u
#define SF_NOTIFY_AUTH_COMPLETE 0x04000000u

/* Priority of a filter among the loaded ones. */
#define SF_NOTIFY_ORDER_HIGH 0x00080000u
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000u
#define SF_NOTIFY_ORDER_LOW 0x00020000u
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW)

/* Result of a filter notification. */
enum SF_STATUS_TYPE {
  SF_STATUS_REQ_FINISHED = 0x8000000,             /* request answered or refused; close */
  SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x8000001,   /* as above, keep the connection */
  SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002,    /* go on with the next filter */
  SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x8000003, /* handled; skip later filters */
  SF_STATUS_REQ_ERROR = 0x8000004,                /* fail the request */
  SF_STATUS_REQ_READ_NEXT = 0x8000005             /* raw reads: read more data */
};

/* Services a filter asks of the server through ServerSupportFunction. */
enum SF_REQ_TYPE {
  SF_REQ_SEND_RESPONSE_HEADER = 0,  /* pData: status line text, ul1: header block */
  SF_REQ_ADD_HEADERS_ON_DENIAL = 1, /* pData: headers to add on a denial */
  SF_REQ_SET_NEXT_READ_SIZE = 2,
  SF_REQ_SET_PROXY_INFO = 3,
  SF_REQ_GET_CONNID = 4,
  SF_REQ_SET_CERTIFICATE_INFO = 5,
  SF_REQ_GET_PROPERTY = 6,
  SF_REQ_NORMALIZE_URL = 7,
  SF_REQ_DISABLE_NOTIFICATIONS = 8,
  SF_REQ_VG_BLOCK_INFO = 0x56470001 /* of ours; pData: VG_BLOCK_INFO (see below) */
};

/* Per-request context the server hands to every notification. */
typedef struct _HTTP_FILTER_CONTEXT {
  DWORD cbSize;
  DWORD Revision;
  PVOID ServerContext; /* the server's own request object */
  DWORD ulReserved;
  BOOL fIsSecurePort;
  PVOID pFilterContext; /* free for the filter, per request */

  /* Copies a server variable and its terminating zero into lpvBuffer.
   * FALSE when the variable is absent (ERROR_INVALID_INDEX) or longer than
   * *lpdwSize (ERROR_INSUFFICIENT_BUFFER, *lpdwSize set to the size needed). */
  BOOL(WINAPI* GetServerVariable)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszVariableName,
                                  LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(WINAPI* AddResponseHeaders)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszHeaders,
                                   DWORD dwReserved);
  /* Writes *lpdwBytes bytes to the client, synchronously. */
  BOOL(WINAPI* WriteClient)(struct _HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer, LPDWORD lpdwBytes,
                            DWORD dwReserved);
  VOID*(WINAPI* AllocMem)(struct _HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
  BOOL(WINAPI* ServerSupportFunction)(struct _HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE sfReq,
                                      PVOID pData, ULONG_PTR ul1, ULONG_PTR ul2);
} HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;

/* Registration record filled by GetFilterVersion. */
typedef struct _HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
} HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

/* SF_NOTIFY_PREPROC_HEADERS: the request headers before the server acts on
 * them.  Header names carry their colon ("Accept-Encoding:"). */
typedef struct _HTTP_FILTER_PREPROC_HEADERS {
  BOOL(WINAPI* GetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPVOID lpvBuffer,
                          LPDWORD lpdwSize);
  BOOL(WINAPI* SetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL(WINAPI* AddHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  DWORD HttpStatus;
  DWORD dwReserved;
} HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;

/* SF_NOTIFY_SEND_RESPONSE: the response headers before they are sent; the
 * same record as for the request headers, HttpStatus holding the status. */
typedef HTTP_FILTER_PREPROC_HEADERS HTTP_FILTER_SEND_RESPONSE;
typedef HTTP_FILTER_PREPROC_HEADERS* PHTTP_FILTER_SEND_RESPONSE;

/* SF_NOTIFY_AUTHENTICATION: the user and password the client offered (empty
 * for an anonymous request); the filter may change them in place. */
typedef struct _HTTP_FILTER_AUTHENT {
  CHAR* pszUser;
  DWORD cbUserBuff;
  CHAR* pszPassword;
  DWORD cbPasswordBuff;
} HTTP_FILTER_AUTHENT, *PHTTP_FILTER_AUTHENT;

/* SF_NOTIFY_AUTH_COMPLETE: the request headers once the user is known. */
typedef struct _HTTP_FILTER_AUTH_COMPLETE_INFO {
  BOOL(WINAPI* GetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPVOID lpvBuffer,
                          LPDWORD lpdwSize);
  BOOL(WINAPI* SetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL(WINAPI* AddHeader)(struct _HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL(WINAPI* GetUserToken)(struct _HTTP_FILTER_CONTEXT* pfc, HANDLE* phToken);
  DWORD HttpStatus;
  BOOL fResetAuth;
  DWORD dwReserved;
} HTTP_FILTER_AUTH_COMPLETE_INFO, *PHTTP_FILTER_AUTH_COMPLETE_INFO;

/* SF_NOTIFY_URL_MAP: the URL and the physical path it maps to. */
typedef struct _HTTP_FILTER_URL_MAP {
  LPCSTR pszURL;
  LPSTR pszPhysicalPath;
  DWORD cbPathBuff;
} HTTP_FILTER_URL_MAP, *PHTTP_FILTER_URL_MAP;

/* SF_NOTIFY_READ_RAW_DATA and SF_NOTIFY_SEND_RAW_DATA: one block of bytes. */
typedef struct _HTTP_FILTER_RAW_DATA {
  PVOID pvInData;
  DWORD cbInData;
  DWORD cbInBuffer;
  DWORD dwReserved;
} HTTP_FILTER_RAW_DATA, *PHTTP_FILTER_RAW_DATA;

/* SF_NOTIFY_LOG: what the server is about to write to its access log. */
typedef struct _HTTP_FILTER_LOG {
  LPCSTR pszClientHostName;
  LPCSTR pszClientUserName;
  LPCSTR pszServerName;
  LPCSTR pszOperation;
  LPCSTR pszTarget;
  LPCSTR pszParameters;
  DWORD dwHttpStatus;
  DWORD dwWin32Status;
  DWORD dwBytesSent;
  DWORD dwBytesRecvd;
  DWORD msTimeForProcessing;
} HTTP_FILTER_LOG, *PHTTP_FILTER_LOG;

/* Filter entry points, exported by the library. */
typedef BOOL(WINAPI* PFN_GetFilterVersion)(HTTP_FILTER_VERSION* pVer);
typedef DWORD(WINAPI* PFN_HttpFilterProc)(HTTP_FILTER_CONTEXT* pfc, DWORD NotificationType,
                                          LPVOID pvNotification);

/* ============================================================= extension == */

#define HSE_VERSION_MAJOR 6
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3 /* the completion routine will end the request */
#define HSE_STATUS_ERROR 4

/* Services an extension asks of the server through ServerSupportFunction. */
#define HSE_REQ_BASE 0
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3 /* lpvBuffer: status, lpdwDataType: headers */
#define HSE_REQ_DONE_WITH_SESSION 4    /* ends a request that returned PENDING */
#define HSE_REQ_END_RESERVED 1000
#define HSE_REQ_MAP_URL_TO_PATH 1001
#define HSE_REQ_IO_COMPLETION 1005        /* lpvBuffer: routine, lpdwSize: context */
#define HSE_REQ_CLOSE_CONNECTION 1017     /* close the connection after this request */
#define HSE_REQ_EXEC_URL 1026             /* lpvBuffer: HSE_EXEC_URL_INFO */
#define HSE_REQ_GET_EXEC_URL_STATUS 1027  /* lpvBuffer: HSE_EXEC_URL_STATUS */
#define HSE_REQ_VG_BLOCK_INFO 0x56470001u /* of ours; lpvBuffer: VG_BLOCK_INFO (see below) */

/* Flags of WriteClient and of HSE_EXEC_URL_INFO. */
#define HSE_IO_SYNC 0x00000001u
#define HSE_IO_ASYNC 0x00000002u
#define HSE_EXEC_URL_NO_HEADERS 0x02u
#define HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR 0x04u
#define HSE_EXEC_URL_IGNORE_VALIDATION_AND_RANGE 0x10u
#define HSE_EXEC_URL_DISABLE_CUSTOM_ERROR 0x20u
#define HSE_EXEC_URL_SSI_CMD 0x40u

/* Registration record filled by GetExtensionVersion. */
typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

/* Per-request block the server hands to HttpExtensionProc. */
typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID; /* passed back to every callback below */
  DWORD dwHttpStatusCode;
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes; /* whole body size as announced */
  DWORD cbAvailable;  /* body bytes already read, at lpbData */
  LPBYTE lpbData;
  LPSTR lpszContentType;

  BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                  LPDWORD lpdwSize);
  BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(WINAPI* ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                      LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

/* Routine registered with HSE_REQ_IO_COMPLETION; called once the child
 * request of HSE_REQ_EXEC_URL has finished. */
typedef VOID(WINAPI* PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* pECB, PVOID pContext,
                                            DWORD cbIO, DWORD dwError);

typedef struct _HSE_EXEC_URL_USER_INFO {
  PVOID hImpersonationToken;
  LPSTR pszCustomUserName;
  LPSTR pszCustomAuthType;
} HSE_EXEC_URL_USER_INFO, *LPHSE_EXEC_URL_USER_INFO;

typedef struct _HSE_EXEC_URL_ENTITY_INFO {
  DWORD cbAvailable;
  LPVOID lpbData;
} HSE_EXEC_URL_ENTITY_INFO, *LPHSE_EXEC_URL_ENTITY_INFO;

/* Child request of HSE_REQ_EXEC_URL.  Empty fields mean "as the current
 * request": its URL, method, headers, user and body. */
typedef struct _HSE_EXEC_URL_INFO {
  LPSTR pszUrl;
  LPSTR pszMethod;
  LPSTR pszChildHeaders;
  LPHSE_EXEC_URL_USER_INFO pUserInfo;
  LPHSE_EXEC_URL_ENTITY_INFO pEntity;
  DWORD dwExecUrlFlags;
} HSE_EXEC_URL_INFO, *LPHSE_EXEC_URL_INFO;

/* Outcome of the child request, read with HSE_REQ_GET_EXEC_URL_STATUS. */
typedef struct _HSE_EXEC_URL_STATUS {
  USHORT uHttpStatusCode;
  USHORT uHttpSubStatus;
  DWORD dwWin32Error;
} HSE_EXEC_URL_STATUS, *LPHSE_EXEC_URL_STATUS;

/* Extension entry points, exported by the library. */
typedef BOOL(WINAPI* PFN_GetExtensionVersion)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HttpExtensionProc)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL(WINAPI* PFN_TerminateExtension)(DWORD dwFlags);

/* ============================================================ of ours == */

/* SF_REQ_VG_BLOCK_INFO and HSE_REQ_VG_BLOCK_INFO: a library tells the server
 * that one of its checks refused the request, and by which rule, so the
 * server's access log can say so.  Called before the library answers with
 * its refusal page.  The server copies both texts (the first call of a
 * request counts; later ones are ignored); a server that does not know the
 * request answers FALSE (ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER) and
 * the library goes on as before.  Other members and entry points are
 * unchanged, so a library that calls it loads in any server. */
typedef struct _VG_BLOCK_INFO {
  DWORD cbSize;    /* sizeof(VG_BLOCK_INFO) */
  LPCSTR pszCheck; /* the check: a short ASCII name such as "urlsql" */
  LPCSTR pszRule;  /* the rule that matched, in UTF-8; may be empty */
} VG_BLOCK_INFO, *PVG_BLOCK_INFO;

#define HSE_TERM_ADVISORY_UNLOAD 0x00000001u
#define HSE_TERM_MUST_UNLOAD 0x00000002u

/* NOLINTEND(bugprone-reserved-identifier, modernize-redundant-void-arg) */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNGUARD_ISAPI_ISAPI_H_ */
