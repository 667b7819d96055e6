#!/usr/bin/python3
"""Generates the two data tables of the unicode layer:

  lib/unicode/unicodeEncodingTable.cc   the encoding rows (MIB, code page,
                                        StringEncoding value, supported flag,
                                        preferred name and alias names)
  lib/unicode/unicodeCaseFoldTable.cc   simple case folding of 16-bit units

Run it once by hand when the data should be refreshed; its output is kept in the
repository and the build never runs it.

Where the data comes from:
- The rows below (ROWS) are this system's own numbering of encodings: for each
  value its preferred name, whether the system accepts it, the number the IANA
  character-set registry gives the set (MIBenum, -1 for sets the registry does
  not list) and the Windows code page (-1 when there is none), and the
  registry's name and aliases for the set.  They are kept here by hand.
- The converter names and aliases that follow the registry's names in each row,
  and the whole case-folding table, are read from the ICU library installed on
  the machine (ucnv_getAlias / ucnv_openStandardNames, and u_foldCase, which is
  Unicode's simple case folding, statuses C and S of CaseFolding.txt).  A small
  C++ program linked against ICU is compiled to read them.

Usage: scripts/gen-unicode-tables.py [source root]
"""

import os
import re
import subprocess
import sys
import tempfile

MAX_NAMES = 20

# value | MIB | code page | preferred name | registry name and aliases
# A name list starting with '!' replaces the preferred name as the first name
# (the registry's primary name differs from the name this system prefers).
ROWS_TEXT = r"""
8|4|28591|ISO-8859-1|ISO_8859-1:1987,iso-ir-100,ISO_8859-1,ISO-8859-1,latin1,l1,IBM819,CP819,csISOLatin1
9|5|28592|ISO-8859-2|ISO_8859-2:1987,iso-ir-101,ISO_8859-2,ISO-8859-2,latin2,l2,csISOLatin2
10|6|28593|ISO-8859-3|ISO_8859-3:1988,iso-ir-109,ISO_8859-3,ISO-8859-3,latin3,l3,csISOLatin3
11|7|28594|ISO-8859-4|ISO_8859-4:1988,iso-ir-110,ISO_8859-4,ISO-8859-4,latin4,l4,csISOLatin4
12|8|28595|ISO-8859-5|ISO_8859-5:1988,iso-ir-144,ISO_8859-5,ISO-8859-5,cyrillic,csISOLatinCyrillic
13|9|28596|ISO-8859-6|ISO_8859-6:1987,iso-ir-127,ISO_8859-6,ISO-8859-6,ECMA-114,ASMO-708,arabic,csISOLatinArabic
13|-1|708|ASMO-708|=ASMO-708
14|10|28597|ISO-8859-7|ISO_8859-7:1987,iso-ir-126,ISO_8859-7,ISO-8859-7,ELOT_928,ECMA-118,greek,greek8,csISOLatinGreek
315|-1|-1|ibm-813_P100-1995|
15|11|28598|ISO-8859-8|ISO_8859-8:1988,iso-ir-138,ISO_8859-8,ISO-8859-8,hebrew,csISOLatinHebrew
16|12|28599|ISO-8859-9|ISO_8859-9:1989,iso-ir-148,ISO_8859-9,ISO-8859-9,latin5,l5,csISOLatin5
17|13|-1|ISO-8859-10|ISO-8859-10,iso-ir-157,l6,ISO_8859-10:1992,csISOLatin6,latin6
42|14|-1|ISO_6937-2-add|ISO_6937-2-add,iso-ir-142,csISOTextComm
43|15|-1|JIS_X0201|JIS_X0201,X0201,csHalfWidthKatakana
44|16|-1|JIS_Encoding|JIS_Encoding,csJISEncoding
27|17|932|Shift_JIS|Shift_JIS,MS_Kanji,csShiftJIS
316|-1|-1|ibm-943_P130-1999|
28|18|20932|EUC-JP|Extended_UNIX_Code_Packed_Format_for_Japanese,csEUCPkdFmtJapanese,EUC-JP
317|-1|-1|ibm-33722_P12A_P12A-2004_U2|
45|19|-1|Extended_UNIX_Code_Fixed_Width_for_Japanese|Extended_UNIX_Code_Fixed_Width_for_Japanese,csEUCFixWidJapanese
46|20|-1|BS_4730|BS_4730,iso-ir-4,ISO646-GB,gb,uk,csISO4UnitedKingdom
47|21|-1|SEN_850200_C|SEN_850200_C,iso-ir-11,ISO646-SE2,se2,csISO11SwedishForNames
48|22|-1|IT|IT,iso-ir-15,ISO646-IT,csISO15Italian
49|23|-1|ES|ES,iso-ir-17,ISO646-ES,csISO17Spanish
50|24|-1|DIN_66003|DIN_66003,iso-ir-21,de,ISO646-DE,csISO21German
51|25|-1|NS_4551-1|NS_4551-1,iso-ir-60,ISO646-NO,no,csISO60DanishNorwegian,csISO60Norwegian1
52|26|-1|NF_Z_62-010|NF_Z_62-010,iso-ir-69,ISO646-FR,fr,csISO69French
53|27|-1|ISO-10646-UTF-1|ISO-10646-UTF-1,csISO10646UTF1
54|28|-1|ISO_646.basic:1983|ISO_646.basic:1983,ref,csISO646basic1983
55|29|-1|INVARIANT|INVARIANT,csINVARIANT
56|30|-1|ISO_646.irv:1983|ISO_646.irv:1983,iso-ir-2,irv,csISO2IntlRefVersion
57|31|-1|NATS-SEFI|NATS-SEFI,iso-ir-8-1,csNATSSEFI
58|32|-1|NATS-SEFI-ADD|NATS-SEFI-ADD,iso-ir-8-2,csNATSSEFIADD
59|33|-1|NATS-DANO|NATS-DANO,iso-ir-9-1,csNATSDANO
60|34|-1|NATS-DANO-ADD|NATS-DANO-ADD,iso-ir-9-2,csNATSDANOADD
61|35|-1|SEN_850200_B|SEN_850200_B,iso-ir-10,FI,ISO646-FI,ISO646-SE,se,csISO10Swedish
62|36|949|KS_C_5601-1987|KS_C_5601-1987,iso-ir-149,KS_C_5601-1989,KSC_5601,korean,csKSC56011987
318|-1|-1|windows-949-2000|
319|-1|-1|ibm-1363_P11B-1998|
32|37|50225|ISO-2022-KR|ISO-2022-KR,csISO2022KR
29|39|50220|ISO-2022-JP|ISO-2022-JP,csISO2022JP
30|-1|-1|ISO-2022-JP-1|
31|40|-1|ISO-2022-JP-2|ISO-2022-JP-2,csISO2022JP2
63|41|-1|JIS_C6220-1969-jp|JIS_C6220-1969-jp,JIS_C6220-1969,iso-ir-13,katakana,x0201-7,csISO13JISC6220jp
64|42|-1|JIS_C6220-1969-ro|JIS_C6220-1969-ro,iso-ir-14,jp,ISO646-JP,csISO14JISC6220ro
65|43|-1|PT|PT,iso-ir-16,ISO646-PT,csISO16Portuguese
66|44|-1|greek7-old|greek7-old,iso-ir-18,csISO18Greek7Old
67|45|-1|latin-greek|latin-greek,iso-ir-19,csISO19LatinGreek
68|46|-1|NF_Z_62-010_(1973)|NF_Z_62-010_(1973),iso-ir-25,ISO646-FR1,csISO25French
69|47|-1|Latin-greek-1|Latin-greek-1,iso-ir-27,csISO27LatinGreek1
70|48|-1|ISO_5427|ISO_5427,iso-ir-37,csISO5427Cyrillic
71|49|-1|JIS_C6226-1978|JIS_C6226-1978,iso-ir-42,csISO42JISC62261978
72|50|-1|BS_viewdata|BS_viewdata,iso-ir-47,csISO47BSViewdata
73|51|-1|INIS|INIS,iso-ir-49,csISO49INIS
74|52|-1|INIS-8|INIS-8,iso-ir-50,csISO50INIS8
75|53|-1|INIS-cyrillic|INIS-cyrillic,iso-ir-51,csISO51INISCyrillic
76|54|-1|ISO_5427:1981|ISO_5427:1981,iso-ir-54,ISO5427Cyrillic1981,csISO54271981
77|55|-1|ISO_5428:1980|ISO_5428:1980,iso-ir-55,csISO5428Greek
78|56|-1|GB_1988-80|GB_1988-80,iso-ir-57,cn,ISO646-CN,csISO57GB1988
79|57|-1|GB_2312-80|GB_2312-80,iso-ir-58,chinese,csISO58GB231280
80|58|-1|NS_4551-2|NS_4551-2,ISO646-NO2,iso-ir-61,no2,csISO61Norwegian2
81|59|-1|videotex-suppl|videotex-suppl,iso-ir-70,csISO70VideotexSupp1
82|60|-1|PT2|PT2,iso-ir-84,ISO646-PT2,csISO84Portuguese2
83|61|-1|ES2|ES2,iso-ir-85,ISO646-ES2,csISO85Spanish2
84|62|-1|MSZ_7795.3|MSZ_7795.3,iso-ir-86,ISO646-HU,hu,csISO86Hungarian
85|63|-1|JIS_C6226-1983|JIS_C6226-1983,iso-ir-87,x0208,JIS_X0208-1983,csISO87JISX0208
86|64|-1|greek7|greek7,iso-ir-88,csISO88Greek7
87|65|-1|ASMO_449|ASMO_449,ISO_9036,arabic7,iso-ir-89,csISO89ASMO449
88|66|-1|iso-ir-90|iso-ir-90,csISO90
89|67|-1|JIS_C6229-1984-a|JIS_C6229-1984-a,iso-ir-91,jp-ocr-a,csISO91JISC62291984a
90|68|-1|JIS_C6229-1984-b|JIS_C6229-1984-b,iso-ir-92,ISO646-JP-OCR-B,jp-ocr-b,csISO92JISC62991984b
91|69|-1|JIS_C6229-1984-b-add|JIS_C6229-1984-b-add,iso-ir-93,jp-ocr-b-add,csISO93JIS62291984badd
92|70|-1|JIS_C6229-1984-hand|JIS_C6229-1984-hand,iso-ir-94,jp-ocr-hand,csISO94JIS62291984hand
93|71|-1|JIS_C6229-1984-hand-add|JIS_C6229-1984-hand-add,iso-ir-95,jp-ocr-hand-add,csISO95JIS62291984handadd
94|72|-1|JIS_C6229-1984-kana|JIS_C6229-1984-kana,iso-ir-96,csISO96JISC62291984kana
95|73|-1|ISO_2033-1983|ISO_2033-1983,iso-ir-98,e13b,csISO2033
96|74|-1|ANSI_X3.110-1983|ANSI_X3.110-1983,iso-ir-99,CSA_T500-1983,NAPLPS,csISO99NAPLPS
97|75|-1|T.61-7bit|T.61-7bit,iso-ir-102,csISO102T617bit
98|76|-1|T.61-8bit|T.61-8bit,T.61,iso-ir-103,csISO103T618bit
99|77|-1|ECMA-cyrillic|ECMA-cyrillic,iso-ir-111,KOI8-E,csISO111ECMACyrillic
100|78|-1|CSA_Z243.4-1985-1|CSA_Z243.4-1985-1,iso-ir-121,ISO646-CA,csa7-1,csa71,ca,csISO121Canadian1
101|79|-1|CSA_Z243.4-1985-2|CSA_Z243.4-1985-2,iso-ir-122,ISO646-CA2,csa7-2,csa72,csISO122Canadian2
102|80|-1|CSA_Z243.4-1985-gr|CSA_Z243.4-1985-gr,iso-ir-123,csISO123CSAZ24341985gr
103|81|-1|ISO-8859-6-E|ISO_8859-6-E,csISO88596E,ISO-8859-6-E
104|82|-1|ISO-8859-6-I|ISO_8859-6-I,csISO88596I,ISO-8859-6-I
105|83|-1|T.101-G2|T.101-G2,iso-ir-128,csISO128T101G2
106|84|-1|ISO-8859-8-E|ISO_8859-8-E,csISO88598E,ISO-8859-8-E
107|85|-1|ISO-8859-8-I|ISO_8859-8-I,csISO88598I,ISO-8859-8-I
108|86|-1|CSN_369103|CSN_369103,iso-ir-139,csISO139CSN369103
109|87|-1|JUS_I.B1.002|JUS_I.B1.002,iso-ir-141,ISO646-YU,js,yu,csISO141JUSIB1002
110|88|-1|IEC_P27-1|IEC_P27-1,iso-ir-143,csISO143IECP271
111|89|-1|JUS_I.B1.003-serb|JUS_I.B1.003-serb,iso-ir-146,serbian,csISO146Serbian
112|90|-1|JUS_I.B1.003-mac|JUS_I.B1.003-mac,macedonian,iso-ir-147,csISO147Macedonian
113|91|-1|greek-ccitt|greek-ccitt,iso-ir-150,csISO150,csISO150GreekCCITT
114|92|-1|NC_NC00-10:81|NC_NC00-10:81,cuba,iso-ir-151,ISO646-CU,csISO151Cuba
115|93|-1|ISO_6937-2-25|ISO_6937-2-25,iso-ir-152,csISO6937Add
116|94|-1|GOST_19768-74|GOST_19768-74,ST_SEV_358-88,iso-ir-153,csISO153GOST1976874
117|95|-1|ISO_8859-supp|ISO_8859-supp,iso-ir-154,latin1-2-5,csISO8859Supp
118|96|-1|ISO_10367-box|ISO_10367-box,iso-ir-155,csISO10367Box
119|97|-1|latin-lap|latin-lap,lap,iso-ir-158,csISO158Lap
120|98|-1|JIS_X0212-1990|JIS_X0212-1990,x0212,iso-ir-159,csISO159JISX02121990
121|99|-1|DS_2089|DS_2089,DS2089,ISO646-DK,dk,csISO646Danish
122|100|-1|us-dk|us-dk,csUSDK
123|101|-1|dk-us|dk-us,csDKUS
124|102|-1|KSC5636|KSC5636,ISO646-KR,csKSC5636
125|103|-1|UNICODE-1-1-UTF-7|UNICODE-1-1-UTF-7,csUnicode11UTF7
26|104|50227|ISO-2022-CN|ISO-2022-CN,csISO2022CN
126|105|-1|ISO-2022-CN-EXT|ISO-2022-CN-EXT,csISO2022CNEXT
0|106|65001|UTF-8|UTF-8,csUTF8
18|109|28603|ISO-8859-13|ISO-8859-13,csISO885913
19|110|-1|ISO-8859-14|ISO-8859-14,iso-ir-199,ISO_8859-14:1998,ISO_8859-14,latin8,iso-celtic,l8,csISO885914
20|111|28605|ISO-8859-15|ISO-8859-15,ISO_8859-15,Latin-9,csISO885915
127|112|-1|ISO-8859-16|ISO-8859-16,iso-ir-226,ISO_8859-16:2001,ISO_8859-16,latin10,l10,csISO885916
24|113|936|GBK|GBK,CP936,MS936,windows-936,csGBK
320|-1|-1|ibm-1386|
21|114|54936|GB18030|GB18030,csGB18030
128|115|-1|OSD_EBCDIC_DF04_15|OSD_EBCDIC_DF04_15,csOSDEBCDICDF0415
129|116|-1|OSD_EBCDIC_DF03_IRV|OSD_EBCDIC_DF03_IRV,csOSDEBCDICDF03IRV
130|117|-1|OSD_EBCDIC_DF04_1|OSD_EBCDIC_DF04_1,csOSDEBCDICDF041
131|118|-1|ISO-11548-1|ISO-11548-1,ISO_11548-1,ISO_TR_11548-1,csISO115481
132|119|-1|KZ-1048|KZ-1048,STRK1048-2002,RK1048,csKZ1048
133|1000|-1|ISO-10646-UCS-2|ISO-10646-UCS-2,csUnicode
134|1001|-1|ISO-10646-UCS-4|ISO-10646-UCS-4,csUCS4
135|1002|-1|ISO-10646-UCS-Basic|ISO-10646-UCS-Basic,csUnicodeASCII
136|1003|-1|ISO-10646-Unicode-Latin1|ISO-10646-Unicode-Latin1,csUnicodeLatin1,ISO-10646
137|1004|-1|ISO-10646-J-1|ISO-10646-J-1,csUnicodeJapanese
138|1005|-1|ISO-Unicode-IBM-1261|ISO-Unicode-IBM-1261,csUnicodeIBM1261
139|1006|-1|ISO-Unicode-IBM-1268|ISO-Unicode-IBM-1268,csUnicodeIBM1268
140|1007|-1|ISO-Unicode-IBM-1276|ISO-Unicode-IBM-1276,csUnicodeIBM1276
141|1008|-1|ISO-Unicode-IBM-1264|ISO-Unicode-IBM-1264,csUnicodeIBM1264
142|1009|-1|ISO-Unicode-IBM-1265|ISO-Unicode-IBM-1265,csUnicodeIBM1265
143|1010|-1|UNICODE-1-1|UNICODE-1-1,csUnicode11
144|1011|-1|SCSU|SCSU,csSCSU
145|1012|65000|UTF-7|UTF-7,csUTF7
2|1013|1201|UTF-16BE|UTF-16BE,csUTF16BE
1|1014|1200|UTF-16LE|UTF-16LE,csUTF16LE
3|1015|-1|UTF-16|UTF-16,csUTF16
146|1016|-1|CESU-8|CESU-8,csCESU8,csCESU-8
6|1017|-1|UTF-32|UTF-32,csUTF32
5|1018|12001|UTF-32BE|UTF-32BE,csUTF32BE
4|1019|12000|UTF-32LE|UTF-32LE,csUTF32LE
147|1020|-1|BOCU-1|BOCU-1,csBOCU1,csBOCU-1
148|2000|-1|ISO-8859-1-Windows-3.0-Latin-1|ISO-8859-1-Windows-3.0-Latin-1,csWindows30Latin1
149|2001|-1|ISO-8859-1-Windows-3.1-Latin-1|ISO-8859-1-Windows-3.1-Latin-1,csWindows31Latin1
150|2002|-1|ISO-8859-2-Windows-Latin-2|ISO-8859-2-Windows-Latin-2,csWindows31Latin2
151|2003|-1|ISO-8859-9-Windows-Latin-5|ISO-8859-9-Windows-Latin-5,csWindows31Latin5
152|2004|-1|hp-roman8|hp-roman8,roman8,r8,csHPRoman8
153|2005|-1|Adobe-Standard-Encoding|Adobe-Standard-Encoding,csAdobeStandardEncoding
154|2006|-1|Ventura-US|Ventura-US,csVenturaUS
155|2007|-1|Ventura-International|Ventura-International,csVenturaInternational
156|2008|-1|DEC-MCS|DEC-MCS,dec,csDECMCS
157|2009|850|IBM850|IBM850,cp850,850,csPC850Multilingual
191|2010|852|IBM852|IBM852,cp852,852,csPCp852
188|2011|437|IBM437|IBM437,cp437,437,csPC8CodePage437
158|2012|-1|PC8-Danish-Norwegian|PC8-Danish-Norwegian,csPC8DanishNorwegian
159|2013|862|IBM862|IBM862,cp862,862,csPC862LatinHebrew
160|2014|-1|PC8-Turkish|PC8-Turkish,csPC8Turkish
161|2015|-1|IBM-Symbols|IBM-Symbols,csIBMSymbols
162|2016|-1|IBM-Thai|IBM-Thai,csIBMThai
163|2017|-1|HP-Legal|HP-Legal,csHPLegal
164|2018|-1|HP-Pi-font|HP-Pi-font,csHPPiFont
165|2019|-1|HP-Math8|HP-Math8,csHPMath8
166|2020|-1|Adobe-Symbol-Encoding|Adobe-Symbol-Encoding,csHPPSMath
167|2021|-1|HP-DeskTop|HP-DeskTop,csHPDesktop
168|2022|-1|Ventura-Math|Ventura-Math,csVenturaMath
169|2023|-1|Microsoft-Publishing|Microsoft-Publishing,csMicrosoftPublishing
170|2024|-1|Windows-31J|Windows-31J,csWindows31J
25|2025|-1|GB2312|GB2312,csGB2312
22|2026|950|Big5|Big5,csBig5
321|-1|-1|ibm-1373_P100-2002|
171|2027|-1|macintosh|macintosh,mac,csMacintosh
172|2028|37|IBM037|IBM037,cp037,ebcdic-cp-us,ebcdic-cp-ca,ebcdic-cp-wt,ebcdic-cp-nl,csIBM037
173|2029|-1|IBM038|IBM038,EBCDIC-INT,cp038,csIBM038
174|2030|20273|IBM273|IBM273,CP273,csIBM273
175|2031|-1|IBM274|IBM274,EBCDIC-BE,CP274,csIBM274
176|2032|-1|IBM275|IBM275,EBCDIC-BR,cp275,csIBM275
177|2033|20277|IBM277|IBM277,EBCDIC-CP-DK,EBCDIC-CP-NO,csIBM277
178|2034|20278|IBM278|IBM278,CP278,ebcdic-cp-fi,ebcdic-cp-se,csIBM278
179|2035|20280|IBM280|IBM280,CP280,ebcdic-cp-it,csIBM280
180|2036|-1|IBM281|IBM281,EBCDIC-JP-E,cp281,csIBM281
181|2037|20284|IBM284|IBM284,CP284,ebcdic-cp-es,csIBM284
182|2038|20285|IBM285|IBM285,CP285,ebcdic-cp-gb,csIBM285
183|2039|20290|IBM290|IBM290,cp290,EBCDIC-JP-kana,csIBM290
184|2040|20297|IBM297|IBM297,cp297,ebcdic-cp-fr,csIBM297
185|2041|20420|IBM420|IBM420,cp420,ebcdic-cp-ar1,csIBM420
186|2042|20423|IBM423|IBM423,cp423,ebcdic-cp-gr,csIBM423
187|2043|20424|IBM424|IBM424,cp424,ebcdic-cp-he,csIBM424
189|2044|500|IBM500|IBM500,CP500,ebcdic-cp-be,ebcdic-cp-ch,csIBM500
190|2045|-1|IBM851|IBM851,cp851,851,csIBM851
192|2046|855|IBM855|IBM855,cp855,855,csIBM855
193|2047|857|IBM857|IBM857,cp857,857,csIBM857
194|2048|860|IBM860|IBM860,cp860,860,csIBM860
195|2049|861|IBM861|IBM861,cp861,861,cp-is,csIBM861
196|2050|863|IBM863|IBM863,cp863,863,csIBM863
197|2051|864|IBM864|IBM864,cp864,csIBM864
198|2052|865|IBM865|IBM865,cp865,865,csIBM865
199|2053|-1|IBM868|IBM868,CP868,cp-ar,csIBM868
200|2054|869|IBM869|IBM869,cp869,869,cp-gr,csIBM869
201|2055|870|IBM870|IBM870,CP870,ebcdic-cp-roece,ebcdic-cp-yu,csIBM870
202|2056|20871|IBM871|IBM871,CP871,ebcdic-cp-is,csIBM871
203|2057|20880|IBM880|IBM880,cp880,EBCDIC-Cyrillic,csIBM880
204|2058|-1|IBM891|IBM891,cp891,csIBM891
205|2059|-1|IBM903|IBM903,cp903,csIBM903
206|2060|-1|IBM904|IBM904,cp904,904,csIBBM904
207|2061|20905|IBM905|IBM905,CP905,ebcdic-cp-tr,csIBM905
208|2062|-1|IBM918|IBM918,CP918,ebcdic-cp-ar2,csIBM918
209|2063|1026|IBM1026|IBM1026,CP1026,csIBM1026
210|2064|-1|EBCDIC-AT-DE|EBCDIC-AT-DE,csIBMEBCDICATDE
211|2065|-1|EBCDIC-AT-DE-A|EBCDIC-AT-DE-A,csEBCDICATDEA
212|2066|-1|EBCDIC-CA-FR|EBCDIC-CA-FR,csEBCDICCAFR
213|2067|-1|EBCDIC-DK-NO|EBCDIC-DK-NO,csEBCDICDKNO
214|2068|-1|EBCDIC-DK-NO-A|EBCDIC-DK-NO-A,csEBCDICDKNOA
215|2069|-1|EBCDIC-FI-SE|EBCDIC-FI-SE,csEBCDICFISE
216|2070|-1|EBCDIC-FI-SE-A|EBCDIC-FI-SE-A,csEBCDICFISEA
217|2071|-1|EBCDIC-FR|EBCDIC-FR,csEBCDICFR
218|2072|-1|EBCDIC-IT|EBCDIC-IT,csEBCDICIT
219|2073|-1|EBCDIC-PT|EBCDIC-PT,csEBCDICPT
220|2074|-1|EBCDIC-ES|EBCDIC-ES,csEBCDICES
221|2075|-1|EBCDIC-ES-A|EBCDIC-ES-A,csEBCDICESA
222|2076|-1|EBCDIC-ES-S|EBCDIC-ES-S,csEBCDICESS
223|2077|-1|EBCDIC-UK|EBCDIC-UK,csEBCDICUK
224|2078|-1|EBCDIC-US|EBCDIC-US,csEBCDICUS
225|2079|-1|UNKNOWN-8BIT|UNKNOWN-8BIT,csUnknown8BiT
226|2080|-1|MNEMONIC|MNEMONIC,csMnemonic
227|2081|-1|MNEM|MNEM,csMnem
228|2082|-1|VISCII|VISCII,csVISCII
229|2083|-1|VIQR|VIQR,csVIQR
230|2084|20866|KOI8-R|KOI8-R,csKOI8R
231|2085|52936|HZ-GB-2312|HZ-GB-2312
232|2086|866|IBM866|IBM866,cp866,866,csIBM866
233|2087|775|IBM775|IBM775,cp775,csPC775Baltic
234|2088|21866|KOI8-U|KOI8-U,csKOI8U
235|2089|858|IBM00858|IBM00858,CCSID00858,CP00858,PC-Multilingual-850+euro,csIBM00858
236|2090|20924|IBM00924|IBM00924,CCSID00924,CP00924,ebcdic-Latin9--euro,csIBM00924
237|2091|1140|IBM01140|IBM01140,CCSID01140,CP01140,ebcdic-us-37+euro,csIBM01140
238|2092|1141|IBM01141|IBM01141,CCSID01141,CP01141,ebcdic-de-273+euro,csIBM01141
239|2093|1142|IBM01142|IBM01142,CCSID01142,CP01142,ebcdic-dk-277+euro,ebcdic-no-277+euro,csIBM01142
240|2094|1143|IBM01143|IBM01143,CCSID01143,CP01143,ebcdic-fi-278+euro,ebcdic-se-278+euro,csIBM01143
241|2095|1144|IBM01144|IBM01144,CCSID01144,CP01144,ebcdic-it-280+euro,csIBM01144
242|2096|1145|IBM01145|IBM01145,CCSID01145,CP01145,ebcdic-es-284+euro,csIBM01145
243|2097|1146|IBM01146|IBM01146,CCSID01146,CP01146,ebcdic-gb-285+euro,csIBM01146
244|2098|1147|IBM01147|IBM01147,CCSID01147,CP01147,ebcdic-fr-297+euro,csIBM01147
245|2099|1148|IBM01148|IBM01148,CCSID01148,CP01148,ebcdic-international-500+euro,csIBM01148
246|2100|1149|IBM01149|IBM01149,CCSID01149,CP01149,ebcdic-is-871+euro,csIBM01149
23|2101|-1|Big5-HKSCS|Big5-HKSCS,csBig5HKSCS
322|-1|-1|ibm-5471_P100-2006|
247|2102|1047|IBM1047|IBM1047,IBM-1047,csIBM1047
248|2103|-1|PTCP154|PTCP154,csPTCP154,PT154,CP154,Cyrillic-Asian
249|2104|-1|Amiga-1251|Amiga-1251,Ami1251,Amiga1251,Ami-1251,csAmiga1251
250|2105|-1|KOI7-switched|KOI7-switched,csKOI7switched
251|2106|-1|BRF|BRF,csBRF
252|2107|-1|TSCII|TSCII,csTSCII
33|2250|1250|windows-1250|windows-1250,cswindows1250
34|2251|1251|windows-1251|windows-1251,cswindows1251
35|2252|1252|windows-1252|windows-1252,cswindows1252
36|2253|1253|windows-1253|windows-1253,cswindows1253
37|2254|1254|windows-1254|windows-1254,cswindows1254
38|2255|1255|windows-1255|windows-1255,cswindows1255
39|2256|1256|windows-1256|windows-1256,cswindows1256
40|2257|1257|windows-1257|windows-1257,cswindows1257
41|2258|1258|windows-1258|windows-1258,cswindows1258
253|2259|-1|TIS-620|TIS-620,csTIS620,ISO-8859-11
323|-1|874|ibm-874|
"""

# Windows code pages without a registry entry, at the end of the table:
# value | code page | preferred name ("Windows-<n>" unless an ICU name is preferred)
WINDOWS_TEXT = r"""
254|709|Windows-709
255|710|Windows-710
256|720|Windows-720
257|737|Windows-737
258|875|cp875
259|1361|Windows-1361
260|10000|Windows-10000
261|10001|Windows-10001
262|10002|Windows-10002
263|10003|Windows-10003
264|10004|Windows-10004
265|10005|Windows-10005
266|10006|Windows-10006
267|10007|Windows-10007
268|10008|Windows-10008
269|10010|Windows-10010
270|10017|Windows-10017
271|10021|Windows-10021
272|10029|Windows-10029
273|10079|Windows-10079
274|10081|Windows-10081
275|10082|Windows-10082
276|20000|Windows-20000
277|20001|Windows-20001
278|20002|Windows-20002
279|20003|Windows-20003
280|20004|Windows-20004
281|20005|Windows-20005
282|20105|Windows-20105
283|20106|Windows-20106
284|20107|Windows-20107
285|20108|Windows-20108
286|20269|Windows-20269
287|20833|Windows-20833
288|20949|Windows-20949
289|21025|cp1025
290|21027|Windows-21027
291|29001|Windows-29001
292|38598|iso-8859-8-i
293|50221|csISO2022JP
294|50222|ISO-2022-JP
295|50229|Windows-50229
296|50930|Windows-50930
297|50931|Windows-50931
298|50933|Windows-50933
299|50935|Windows-50935
300|50936|Windows-50936
301|50937|Windows-50937
302|50939|Windows-50939
303|51936|EUC-CN
304|51950|Windows-51950
305|57002|Windows-57002
306|57003|Windows-57003
307|57004|Windows-57004
308|57005|Windows-57005
309|57006|Windows-57006
310|57007|Windows-57007
311|57008|Windows-57008
312|57009|Windows-57009
313|57010|Windows-57010
314|57011|Windows-57011
"""

# ASCII and its registry names in the registry's order; "ASCII" is preferred.
ASCII_ROW = (7, 3, 20127, "ASCII",
             "ANSI_X3.4-1968,iso-ir-6,ANSI_X3.4-1986,ISO_646.irv:1991,ASCII,"
             "ISO646-US,US-ASCII,us,IBM367,cp367,csASCII")

SUPPORTED = set(
    list(range(0, 21)) + [22, 24, 27, 29] + list(range(33, 42)) +
    [56, 62, 103, 104, 106, 107, 133, 134] + list(range(144, 148)) +
    [157, 159, 170, 188, 191, 193, 231, 232, 233, 235, 253, 256, 257, 293] +
    list(range(305, 315)) + [316, 318, 319, 320, 321, 323])

NUM_VALUES = 324

ICU_HELPER = r"""
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uversion.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

// For each name read from standard input prints one line:
//   name TAB converter TAB IANA names (comma-separated) TAB all aliases
// with "-" as converter when ICU does not know the name.  With --fold prints
// every BMP unit whose simple case folding differs, as "XXXX YYYY".
int main(int argc, char **argv)
{
   if (argc > 1 && strcmp(argv[1], "--fold") == 0) {
      for (UChar32 c = 0; c <= 0xFFFF; c++) {
         UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
         if (f != c && f <= 0xFFFF) {
            printf("%04X %04X\n", (unsigned)c, (unsigned)f);
         }
      }
      return 0;
   }
   if (argc > 1 && strcmp(argv[1], "--version") == 0) {
      printf("%s %s\n", U_ICU_VERSION, U_UNICODE_VERSION);
      return 0;
   }
   std::string name;
   while (std::getline(std::cin, name)) {
      UErrorCode err = U_ZERO_ERROR;
      const char *conv = ucnv_getAlias(name.c_str(), 0, &err);
      if (U_FAILURE(err) || conv == nullptr) {
         printf("%s\t-\t\t\n", name.c_str());
         continue;
      }
      printf("%s\t%s\t", name.c_str(), conv);
      err = U_ZERO_ERROR;
      UEnumeration *e = ucnv_openStandardNames(conv, "IANA", &err);
      const char *s;
      int32_t len;
      bool first = true;
      while (e != nullptr && (s = uenum_next(e, &len, &err)) != nullptr) {
         printf("%s%s", first ? "" : ",", s);
         first = false;
      }
      uenum_close(e);
      printf("\t");
      err = U_ZERO_ERROR;
      int n = ucnv_countAliases(conv, &err);
      for (int i = 0; i < n; i++) {
         err = U_ZERO_ERROR;
         printf("%s%s", i ? "," : "", ucnv_getAlias(conv, i, &err));
      }
      printf("\n");
   }
   return 0;
}
"""


def norm(name):
    return re.sub(r"[^a-z0-9]", "", name.lower())


def parse_rows():
    rows = []   # dicts in table order
    for line in ROWS_TEXT.strip().splitlines():
        value, mib, cp, pref, names = line.split("|")
        rows.append(dict(value=int(value), mib=int(mib), cp=int(cp),
                         pref=pref, reg=names))
    # ASCII goes in front of ISO-8859-1, by its registry number.
    v, mib, cp, pref, names = ASCII_ROW
    rows.insert(0, dict(value=v, mib=mib, cp=cp, pref=pref, reg=names))
    for line in WINDOWS_TEXT.strip().splitlines():
        value, cp, pref = line.split("|")
        rows.append(dict(value=int(value), mib=-1, cp=int(cp), pref=pref,
                         reg=""))
    return rows


def build_helper(tmp):
    src = os.path.join(tmp, "icuinfo.cc")
    exe = os.path.join(tmp, "icuinfo")
    with open(src, "w") as f:
        f.write(ICU_HELPER)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "icu-uc"],
                           check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["c++", "-std=c++17", "-O1", "-o", exe, src] + flags,
                   check=True)
    return exe


def icu_lookup(exe, names):
    out = subprocess.run([exe], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout
    info = {}
    for line in out.splitlines():
        name, conv, iana, aliases = line.split("\t")
        if conv == "-":
            info[name] = None
        else:
            info[name] = (conv, [a for a in iana.split(",") if a],
                          [a for a in aliases.split(",") if a])
    return info


def build_rows(exe):
    rows = parse_rows()
    values = sorted(r["value"] for r in rows)
    assert values == sorted(list(range(NUM_VALUES)) + [13]), "value set"
    info = icu_lookup(exe, [r["pref"] for r in rows])

    prefs = {}
    for r in rows:
        prefs.setdefault(r["value"], r["pref"])
    # A name that is some value's preferred name, or a registry name of a row,
    # belongs to that row only.
    owner = {}
    for r in rows:
        owner.setdefault(norm(r["pref"]), r["value"])
    for r in rows:
        if r["reg"].startswith("="):
            continue
        for n in r["reg"].split(","):
            if n:
                owner.setdefault(norm(n), r["value"])

    seen = set()
    for r in rows:
        if r["reg"].startswith("="):
            r["names"] = r["reg"][1:].split(",")   # kept exactly as given
            continue
        names = [n for n in r["reg"].split(",") if n] or [r["pref"]]
        icu = info.get(r["pref"])
        if r["value"] in SUPPORTED and icu is None:
            sys.exit("ICU cannot open the supported encoding %s" % r["pref"])
        if icu is not None:
            conv, iana, aliases = icu
            extra = [n for n in iana + aliases if "," not in n and "=" not in n]
            for n in extra:
                o = owner.get(norm(n))
                if o is not None and o != r["value"]:
                    continue
                names.append(n)
        out = []
        lower = set()
        for n in names:
            if n.lower() in lower or (n in seen and n != r["pref"]):
                continue
            lower.add(n.lower())
            out.append(n)
        if r["pref"] not in out:
            out.insert(0, r["pref"])
        out = out[:MAX_NAMES]
        assert r["pref"] in out
        seen.update(out)
        r["names"] = out

    # Every Windows code page of the closing block must be reachable by its
    # number: no earlier row may carry the same code page.
    cps = {}
    for r in rows:
        if r["cp"] >= 0:
            if r["cp"] in cps and r["mib"] == -1 and r["value"] >= 254:
                sys.exit("code page %d shadowed by value %d" %
                         (r["cp"], cps[r["cp"]]))
            cps.setdefault(r["cp"], r["value"])
    return rows, prefs


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_encoding_table(path, rows, version):
    # Every name lives in one pool and a row holds offsets into it: a table
    # of pointers would be relocated, page by page, at every program's start.
    pool = []
    size = 0
    entries = []
    for r in rows:
        offsets = []
        for n in r["names"]:
            offsets.append(size)
            pool.append(n)
            size += len(n.encode()) + 1
        entries.append(offsets)
    if size > 0xFFFF:
        raise SystemExit("the name pool does not fit 16-bit offsets")
    lines = []
    lines.append("/*")
    lines.append(" * The encoding table of the unicode layer: one row per set, in the order")
    lines.append(" * the name lookup searches them.  Each value 0..%d has exactly one row," % (NUM_VALUES - 1))
    lines.append(" * except 13, which has a second row for code page 708.")
    lines.append(" *")
    lines.append(" * Generated by scripts/gen-unicode-tables.py (ICU %s); do not edit." % version)
    lines.append(" */")
    lines.append('#include "unicode/unicodeTables.h"')
    lines.append("")
    lines.append("const char UnicodeEncodingNames[] =")
    for n in pool:
        lines.append("   %s\\0\"" % c_string(n)[:-1])
    lines[-1] += ";"
    lines.append("")
    lines.append("const UnicodeEncodingRow UnicodeEncodingTable[] = {")
    for r, offsets in zip(rows, entries):
        supported = 1 if (r["value"] in SUPPORTED) else 0
        pref = r["names"].index(r["pref"])
        lines.append("   { %d, %d, %d, %d, %d, %d, { %s } }," %
                     (r["mib"], r["cp"], r["value"], supported, pref, len(offsets),
                      ", ".join(str(o) for o in offsets)))
    lines.append("};")
    lines.append("")
    lines.append("const int UnicodeEncodingTableRows = %d;" % len(rows))
    lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_fold_table(path, exe, version):
    out = subprocess.run([exe, "--fold"], check=True, capture_output=True,
                         text=True).stdout
    fold = {}
    for line in out.splitlines():
        c, f = line.split()
        fold[int(c, 16)] = int(f, 16)
    pages = sorted({c >> 8 for c in fold})
    lines = []
    lines.append("/*")
    lines.append(" * Simple case folding of 16-bit units (Unicode %s, statuses C and S)," %
                 version.split()[1])
    lines.append(" * one page of 256 folded values per high byte; a page that is not listed")
    lines.append(" * leaves its units unchanged.")
    lines.append(" *")
    lines.append(" * Generated by scripts/gen-unicode-tables.py (ICU %s); do not edit." %
                 version.split()[0])
    lines.append(" */")
    lines.append('#include "unicode/unicodeTables.h"')
    lines.append("")
    for p in pages:
        lines.append("static const uint16_t foldPage%02X[256] = {" % p)
        for row in range(0, 256, 8):
            vals = []
            for lo in range(row, row + 8):
                c = (p << 8) | lo
                vals.append("0x%04X" % fold.get(c, c))
            lines.append("   " + ", ".join(vals) + ",")
        lines.append("};")
        lines.append("")
    lines.append("const uint16_t *const UnicodeCaseFoldPages[256] = {")
    for row in range(0, 256, 8):
        cells = []
        for p in range(row, row + 8):
            cells.append("foldPage%02X" % p if p in pages else "nullptr")
        lines.append("   " + ", ".join(cells) + ",")
    lines.append("};")
    lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else \
        os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_helper(tmp)
        version = subprocess.run([exe, "--version"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        rows, _ = build_rows(exe)
        write_encoding_table(
            os.path.join(root, "lib/unicode/unicodeEncodingTable.cc"), rows,
            version.split()[0])
        write_fold_table(
            os.path.join(root, "lib/unicode/unicodeCaseFoldTable.cc"), exe,
            version)


if __name__ == "__main__":
    main()
