# Sourced by the scripts: the JDK that javac belongs to (CMake's FindJNI needs it).
if [ -z "${JAVA_HOME:-}" ] || [ ! -x "${JAVA_HOME}/bin/javac" ]; then
  if [ -x /usr/lib/jvm/java-17-openjdk-amd64/bin/javac ]; then
    JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
  else
    JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
  fi
fi
export JAVA_HOME
JOBS=${JOBS:-$(nproc)}
export JOBS
