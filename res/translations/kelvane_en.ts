<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>kelvane::CAboutDlg</name>
    <message>
        <source>О Программе Kelvane</source>
        <translation>About Kelvane</translation>
    </message>
    <message>
        <source>Orvando Upgrade 2.1</source>
        <translation>Orvando Upgrade 2.1</translation>
    </message>
    <message>
        <source>Version %1 for Linux</source>
        <translation>Version %1 for Linux</translation>
    </message>
    <message>
        <source>About Kelvane</source>
        <translation>About Kelvane</translation>
    </message>
</context>
<context>
    <name>kelvane::CFlasherDlg</name>
    <message>
        <source>Как прошить Orvando?</source>
        <translation>How to flash the Orvando?</translation>
    </message>
    <message>
        <source>1 -включить рессивер в розетку</source>
        <translation>1 - plug the receiver into the mains</translation>
    </message>
    <message>
        <source>2 -Загрузить импортируимый файл в Orvando Upgrade 2.1</source>
        <translation>2 - load the file to write into Orvando Upgrade 2.1</translation>
    </message>
    <message>
        <source>3 -Нажать на кнопку Подключить,и включить питание на передней панели рессивера</source>
        <translation>3 - press Connect, then switch the receiver on at its front panel</translation>
    </message>
    <message>
        <source> Дождаться сообщения, о удачной прошивке рессивера</source>
        <translation> Wait for the message that the receiver was flashed</translation>
    </message>
    <message>
        <source> И наслаждайтесь просмотром любимых программ</source>
        <translation> And enjoy watching your favourite programmes</translation>
    </message>
    <message>
        <source>&amp;Файл</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>Загрузить</source>
        <translation>Load</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>&amp;Опции</source>
        <translation>&amp;Options</translation>
    </message>
    <message>
        <source>Clear channel list</source>
        <translation>Clear channel list</translation>
    </message>
    <message>
        <source>Сохранить список каналов</source>
        <translation>Keep channel list</translation>
    </message>
    <message>
        <source>Проверять после записи</source>
        <translation>Verify after writing</translation>
    </message>
    <message>
        <source>Папка для резервных копий...</source>
        <translation>Folder for backups...</translation>
    </message>
    <message>
        <source>&amp;Помощь</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>How To Upgrade</source>
        <translation>How To Upgrade</translation>
    </message>
    <message>
        <source>О Программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Подключить</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Отключить</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Отменить</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Запись в память...</source>
        <translation>Writing to memory...</translation>
    </message>
    <message>
        <source>Kelvane Ver %1</source>
        <translation>Kelvane Ver %1</translation>
    </message>
    <message>
        <source>Папка для резервных копий</source>
        <translation>Folder for backups</translation>
    </message>
    <message>
        <source>Проверка не выполнена: область не прочитана.</source>
        <translation>Not verified: the area was not read back.</translation>
    </message>
    <message>
        <source>%1 байт за %2</source>
        <translation>%1 bytes in %2</translation>
    </message>
    <message>
        <source>%1 из %2 байт</source>
        <translation>%1 of %2 bytes</translation>
    </message>
    <message>
        <source>%1 байт</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>%1 байт/с</source>
        <translation>%1 bytes/s</translation>
    </message>
    <message>
        <source>осталось %1</source>
        <translation>%1 left</translation>
    </message>
    <message>
        <source>Проверка: выключите и снова включите приёмник</source>
        <translation>Verify: switch the receiver off and on again</translation>
    </message>
    <message>
        <source>Идёт проверка записанного. Если прервать её сейчас, проверка не будет выполнена.</source>
        <translation>What was written is being verified. If you stop now, it will not be verified.</translation>
    </message>
    <message>
        <source>Идёт чтение данных из приёмника. Если прервать его сейчас, резервная копия не будет сохранена.</source>
        <translation>Data are being read from the receiver. If you stop now, the backup will not be kept.</translation>
    </message>
    <message>
        <source>Идёт передача данных. Если прервать её сейчас, приёмник может перестать работать.</source>
        <translation>A transfer is running. If you stop it now, the receiver may stop working.</translation>
    </message>
    <message>
        <source>Проверка не выполнена: %1</source>
        <translation>Not verified: %1</translation>
    </message>
    <message>
        <source>Проверка не выполнена: порт не открылся.</source>
        <translation>Not verified: the port did not open.</translation>
    </message>
    <message>
        <source>Проверка не пройдена: прочитанное или файл %1 не удалось прочитать.</source>
        <translation>Verify failed: the area read back or the file %1 could not be read.</translation>
    </message>
    <message>
        <source>Проверка не пройдена: область приёмника отличается от файла %1 начиная со смещения %2; отличаются %3 из %4 байт.</source>
        <translation>Verify failed: the receiver&apos;s area differs from the file %1 from offset %2; %3 of %4 bytes differ.</translation>
    </message>
    <message>
        <source>Проверка не пройдена: область приёмника хранит %1 байт, меньше %2 байт файла %3.</source>
        <translation>Verify failed: the receiver&apos;s area holds %1 bytes, fewer than the %2 bytes of the file %3.</translation>
    </message>
    <message>
        <source>Проверено: приёмник хранит %1 байт файла %2 (прочитано %3 байт).
SHA-256 %4</source>
        <translation>Verified: the receiver holds the %1 bytes of the file %2 (%3 bytes read back).
SHA-256 %4</translation>
    </message>
    <message>
        <source>Всё равно закрыть?</source>
        <translation>Close anyway?</translation>
    </message>
    <message>
        <source>Да</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>Нет</source>
        <translation>No</translation>
    </message>
    <message>
        <source>File Open</source>
        <translation>File Open</translation>
    </message>
    <message>
        <source>Прежний файл с другими данными сохранён как </source>
        <translation>The earlier file held other data; it is kept as </translation>
    </message>
    <message>
        <source>По имени это копия «%1», а выбран тип «%2»: проверьте тип перед загрузкой</source>
        <translation>By its name this is a backup of “%1”, but “%2” is selected: check the kind before the Download</translation>
    </message>
</context>
</TS>
