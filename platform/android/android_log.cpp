#include <android/log.h>
#include <syslog.h>

namespace {

int toSyslogPriority(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE:
        case ANDROID_LOG_DEBUG:
            return LOG_DEBUG;
        case ANDROID_LOG_INFO:
            return LOG_INFO;
        case ANDROID_LOG_WARN:
            return LOG_WARNING;
        case ANDROID_LOG_ERROR:
            return LOG_ERR;
        case ANDROID_LOG_FATAL:
            return LOG_CRIT;
        default:
            return LOG_NOTICE;
    }
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (prio == ANDROID_LOG_SILENT) return 0;
    // syslog(3) is thread-safe; the tag is passed per message rather than
    // through openlog() so that callers with different tags do not race.
    syslog(LOG_USER | toSyslogPriority(prio), "%s: %s", tag ? tag : "", text ? text : "");
    return 1;
}
