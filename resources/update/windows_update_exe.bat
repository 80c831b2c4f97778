@echo off
rem Swaps the program file for the staged new one after the application has ended, puts the old one
rem back when the swap fails, and starts whichever is in place. The application writes a copy of this
rem file for one installation, each placeholder (a name between at signs) replaced by its value,
rem which holds none of the characters cmd would still read there.
setlocal
set "CURRENT_EXE=@CURRENT_EXE@"
set "BACKUP_EXE=@BACKUP_EXE@"
set "NEW_EXE=@NEW_EXE@"
set "CACHE_META=@CACHE_META@"
set "SCRIPT_PATH=@SCRIPT_PATH@"
goto main
:delete_file_retry
if not exist "%~1" exit /b 0
for /l %%i in (1,1,5) do (
    del /f /q "%~1" >nul 2>&1
    if not exist "%~1" exit /b 0
    timeout /t 1 /nobreak >nul
)
exit /b 1
:main
timeout /t 5 /nobreak >nul
call :delete_file_retry "%BACKUP_EXE%"
move /y "%CURRENT_EXE%" "%BACKUP_EXE%" >nul 2>&1
if errorlevel 1 (
    echo [AutoUpdate] Failed to backup old exe
    goto launch
)
move /y "%NEW_EXE%" "%CURRENT_EXE%" >nul 2>&1
if errorlevel 1 (
    echo [AutoUpdate] Failed to move new exe, rolling back...
    move /y "%BACKUP_EXE%" "%CURRENT_EXE%" >nul 2>&1
    goto launch
)
if not exist "%CURRENT_EXE%" (
    echo [AutoUpdate] New exe missing, rolling back...
    move /y "%BACKUP_EXE%" "%CURRENT_EXE%" >nul 2>&1
    goto launch
)
call :delete_file_retry "%BACKUP_EXE%"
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
if exist "%CURRENT_EXE%" (
    start "" "%CURRENT_EXE%"
) else if exist "%BACKUP_EXE%" (
    start "" "%BACKUP_EXE%"
)
:cleanup
call :delete_file_retry "%NEW_EXE%"
call :delete_file_retry "%CACHE_META%"
(goto) 2>nul & del /f /q "%SCRIPT_PATH%"
