@echo off
rem Swaps the program folder for the unpacked new one after the application has ended, puts the old
rem folder back when the new one lacks the program, and starts whichever is in place. The application
rem writes a copy of this file for one installation, each placeholder (a name between at signs)
rem replaced by its value, which holds none of the characters cmd would still read there.
setlocal
set "APP_DIR=@APP_DIR@"
set "BACKUP_DIR=@BACKUP_DIR@"
set "NEW_APP_DIR=@NEW_APP_DIR@"
set "EXTRACT_DIR=@EXTRACT_DIR@"
set "DOWNLOAD_PKG=@DOWNLOAD_PKG@"
set "CACHE_META=@CACHE_META@"
set "SCRIPT_PATH=@SCRIPT_PATH@"
set "EXE_NAME=@EXE_NAME@"
goto main
:delete_file_retry
if not exist "%~1" exit /b 0
for /l %%i in (1,1,5) do (
    del /f /q "%~1" >nul 2>&1
    if not exist "%~1" exit /b 0
    timeout /t 1 /nobreak >nul
)
exit /b 1
:delete_dir_retry
if not exist "%~1" exit /b 0
for /l %%i in (1,1,5) do (
    rmdir /s /q "%~1" >nul 2>&1
    if not exist "%~1" exit /b 0
    timeout /t 1 /nobreak >nul
)
exit /b 1
:main
timeout /t 3 /nobreak >nul
call :delete_dir_retry "%BACKUP_DIR%"
move "%APP_DIR%" "%BACKUP_DIR%" >nul 2>&1
if errorlevel 1 (
    echo [AutoUpdate] Failed to move app dir to backup
    goto launch
)
move "%NEW_APP_DIR%" "%APP_DIR%" >nul 2>&1
if errorlevel 1 (
    echo [AutoUpdate] Failed to move new app, rolling back...
    move "%BACKUP_DIR%" "%APP_DIR%" >nul 2>&1
    goto launch
)
if not exist "%APP_DIR%\%EXE_NAME%" (
    echo [AutoUpdate] New app invalid, rolling back...
    call :delete_dir_retry "%APP_DIR%"
    move "%BACKUP_DIR%" "%APP_DIR%" >nul 2>&1
    goto launch
)
call :delete_dir_retry "%BACKUP_DIR%"
:launch
set "_MEIPASS2="
set "_PYI_ARCHIVE_FILE="
set "_PYI_APPLICATION_HOME_DIR="
set "_PYI_PARENT_PROCESS_LEVEL="
set "_PYI_SPLASH_IPC="
set "PYINSTALLER_RESET_ENVIRONMENT=1"
set "PYTHONHOME="
set "PYTHONPATH="
set "SSL_CERT_FILE="
set "SSL_CERT_DIR="
set "REQUESTS_CA_BUNDLE="
set "CURL_CA_BUNDLE="
if exist "%APP_DIR%\%EXE_NAME%" (
    start "" "%APP_DIR%\%EXE_NAME%"
) else if exist "%BACKUP_DIR%\%EXE_NAME%" (
    start "" "%BACKUP_DIR%\%EXE_NAME%"
)
:cleanup
call :delete_dir_retry "%EXTRACT_DIR%"
call :delete_file_retry "%DOWNLOAD_PKG%"
call :delete_file_retry "%CACHE_META%"
(goto) 2>nul & del /f /q "%SCRIPT_PATH%"
