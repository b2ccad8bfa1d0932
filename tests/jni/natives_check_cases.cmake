# The configure-time check of the table of natives (cmake/natives.cmake) on
# copies of the table and of DeviceNative.java that drifted apart: each case
# changes one of them and must be refused for its own reason; the untouched
# pair, and a native added to both, must pass.
#   cmake -D CHECK=cmake/natives.cmake -D TABLE=src/jni/natives.txt
#         -D CONTRACT=DeviceNative.java -D SOURCE_DIR=src -D WORK=<dir> -P natives_check_cases.cmake
cmake_minimum_required(VERSION 3.22)

file(READ "${TABLE}" good_table)
file(READ "${CONTRACT}" good_contract)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failed 0)

# Runs the check on the copies in WORK; sets rc and out in the caller.
function(run_check)
  execute_process(COMMAND ${CMAKE_COMMAND} -D TABLE=${WORK}/natives.txt
                          -D CONTRACT=${WORK}/DeviceNative.java -D SOURCE_DIR=${SOURCE_DIR}
                          -D OUT=${WORK}/natives.inc -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Writes the pair with FROM replaced by TO in FILE (TABLE or CONTRACT; NONE
# for the pair as it is); false when FROM is not there (the case would test
# nothing).
function(write_pair file from to ok)
  set(table "${good_table}")
  set(contract "${good_contract}")
  set(changed "")
  set(was "")
  if(file STREQUAL "NONE")
    set(was x)
  elseif(file STREQUAL "TABLE")
    string(REPLACE "${from}" "${to}" table "${table}")
    set(changed "${table}")
    set(was "${good_table}")
  else()
    string(REPLACE "${from}" "${to}" contract "${contract}")
    set(changed "${contract}")
    set(was "${good_contract}")
  endif()
  file(WRITE "${WORK}/natives.txt" "${table}")
  file(WRITE "${WORK}/DeviceNative.java" "${contract}")
  if(changed STREQUAL was)
    set(${ok} FALSE PARENT_SCOPE)
  else()
    set(${ok} TRUE PARENT_SCOPE)
  endif()
endfunction()

# refuse(WHAT FILE FROM TO REASON): the changed pair must fail, saying REASON.
function(refuse what file from to reason)
  write_pair("${file}" "${from}" "${to}" ok)
  if(NOT ok)
    message("FAIL: could not make the case: ${what}")
    set(failed 1 PARENT_SCOPE)
    return()
  endif()
  run_check()
  string(FIND "${out}" "${reason}" at)
  if(rc EQUAL 0)
    message("FAIL: accepted: ${what}")
    set(failed 1 PARENT_SCOPE)
  elseif(at LESS 0)
    message("FAIL: ${what}: refused, but not with \"${reason}\":\n${out}")
    set(failed 1 PARENT_SCOPE)
  else()
    message("refused: ${what} (${reason})")
  endif()
endfunction()

# accept(WHAT FILE FROM TO ROW): the changed pair must pass, and natives.inc
# hold ROW (when not empty).
function(accept what file from to row)
  write_pair("${file}" "${from}" "${to}" ok)
  run_check()
  set(inc "")
  if(EXISTS "${WORK}/natives.inc")
    file(READ "${WORK}/natives.inc" inc)
  endif()
  string(FIND "${inc}" "${row}" at)
  if(NOT rc EQUAL 0)
    message("FAIL: refused: ${what}:\n${out}")
    set(failed 1 PARENT_SCOPE)
  elseif(at LESS 0)
    message("FAIL: ${what}: natives.inc has no line \"${row}\":\n${inc}")
    set(failed 1 PARENT_SCOPE)
  else()
    message("accepted: ${what}")
  endif()
endfunction()

accept("the table and DeviceNative.java as they are" NONE "" ""
       "TESSARON_NATIVE(serial, nativeSerialPortOpen, \"(Ljava/lang/String;IIICC)Ljava/io/FileDescriptor;\", jobject, (JNIEnv *, jclass, jstring, jint, jint, jint, jchar, jchar))")

# the table changed
refuse("a signature changed" TABLE
       "nativeSerialPortWrite            (Ljava/io/FileDescriptor;[BI)I"
       "nativeSerialPortWrite            (Ljava/io/FileDescriptor;[BI)J"
       "nativeSerialPortWrite: the table says (Ljava/io/FileDescriptor;[BI)J")
refuse("a row dropped" TABLE
       "serial      nativeSerialPortRead             (Ljava/io/FileDescriptor;[BI)I\n" ""
       "nativeSerialPortRead (Ljava/io/FileDescriptor;[BI)I, which the table does not have")
refuse("a name misspelt" TABLE "nativeSamDebubOn" "nativeSamDebugOn"
       "nativeSamDebugOn is in the table, but")
refuse("a row twice" TABLE
       "gpio        nativeGpioInit                   (I)I\n"
       "gpio        nativeGpioInit                   (I)I\ngpio nativeGpioInit (I)I\n"
       "nativeGpioInit is in the table twice")
refuse("a subsystem that is no folder of src/" TABLE
       "printer     nativePrinterProbe" "printr      nativePrinterProbe"
       "nativePrinterProbe: the subsystem \"printr\" is no folder")
refuse("a signature that is none" TABLE "(II[B)I" "(II[)I"
       "nativeSamCardOpen: \"(II[)I\" is not a JNI method signature")
refuse("a row without its subsystem" TABLE
       "gpio        nativeGpioInit                   (I)I" "nativeGpioInit (I)I"
       "not the three fields subsystem, name and signature")

# DeviceNative.java changed
refuse("a parameter type changed" CONTRACT
       "nativeGpioSetMode(int gpio, int mode)" "nativeGpioSetMode(int gpio, long mode)"
       "nativeGpioSetMode: the table says (II)V, ${WORK}/DeviceNative.java declares (IJ)V")
refuse("a parameter of another class" CONTRACT
       "nativeSerialPortClose(FileDescriptor port)" "nativeSerialPortClose(Object port)"
       "declares (Ljava/lang/Object;)V")
refuse("a class imported from another package" CONTRACT
       "import android.graphics.Bitmap;" "import com.example.Bitmap;"
       "declares (Lcom/example/Bitmap;IZ)V")
refuse("a native that is not static" CONTRACT
       "public static native int nativeMcrQuery();" "public native int nativeMcrQuery();"
       "nativeMcrQuery is not static")
refuse("a native too many" CONTRACT "\n}\n" "\n    public static native int nativeExtra(int[] a);\n}\n"
       "declares nativeExtra ([I)I, which the table does not have")
refuse("an overload" CONTRACT "\n}\n" "\n    public static native int nativeGpioInit(int gpio, int more);\n}\n"
       "nativeGpioInit is declared more than once")
accept("natives in comments do not count" CONTRACT "\n}\n"
       "\n    // public static native int nativeOld();\n    /* public static native\n       int nativeOlder(); */\n}\n"
       "")

# A native added to both is one row: natives.inc then declares it with the C
# types its signature gives.
set(good_table "${good_table}gpio nativeExtra (J[I[[BLjava/lang/String;)[Ljava/lang/String;\n")
accept("a native added to both" CONTRACT "\n}\n"
       "\n    public static native String[] nativeExtra(long a, int[] b, byte[][] c, String d);\n}\n"
       "TESSARON_NATIVE(gpio, nativeExtra, \"(J[I[[BLjava/lang/String;)[Ljava/lang/String;\", jobjectArray, (JNIEnv *, jclass, jlong, jintArray, jobjectArray, jstring))")

if(failed)
  message(FATAL_ERROR "the check of the table of natives let a drifted pair through or refused a good one")
endif()
message("every drifted pair was refused")
