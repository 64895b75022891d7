// The texts design and fine-tuning candidates read, and the example prompts,
// per language label. A candidate reads its voice language, so every text is
// written in that language rather than translated word for word.

export interface Preset {
  label: string;
  prompt: string;
}

export interface Examples {
  text: string;
  presets: Preset[];
}

/** What a Qwen3 designed or fine-tuned candidate reads, per design language label. */
export const QWEN_SPEECH_TEXT: Record<string, string> = {
  English:
    "Hi there! Welcome to our text-to-speech service. I'll be your voice today, reading your words in a clear and natural way. Go ahead, type anything you'd like me to say, and let's bring your ideas to life.",
  French:
    "Bonjour ! Bienvenue sur notre service de synthèse vocale. Aujourd'hui, je serai votre voix et je lirai vos textes de façon claire et naturelle. Allez-y, écrivez tout ce que vous voulez me faire dire, et donnons vie à vos idées.",
  German:
    'Hallo! Willkommen bei unserem Text-to-Speech-Dienst. Ich bin heute Ihre Stimme und lese Ihre Texte klar und natürlich vor. Schreiben Sie einfach, was ich sagen soll, und lassen Sie uns gemeinsam Ihre Ideen zum Leben erwecken.',
  Portuguese:
    'Olá! Bem-vindo ao nosso serviço de conversão de texto em voz. Hoje serei a sua voz e vou ler as suas palavras de forma clara e natural. Escreva à vontade tudo o que quiser que eu diga e vamos dar vida às suas ideias.',
  Spanish:
    '¡Hola! Te damos la bienvenida a nuestro servicio de texto a voz. Hoy seré tu voz y leeré tus palabras de forma clara y natural. Adelante, escribe lo que quieras que diga y demos vida a tus ideas.',
  Italian:
    'Ciao! Benvenuto nel nostro servizio di sintesi vocale. Oggi sarò la tua voce e leggerò le tue parole in modo chiaro e naturale. Scrivi pure tutto quello che vuoi farmi dire e diamo vita alle tue idee.',
  Russian:
    'Здравствуйте! Добро пожаловать в наш сервис синтеза речи. Сегодня я буду вашим голосом и прочитаю ваш текст чётко и естественно. Напишите всё, что хотите от меня услышать, и давайте вместе воплотим ваши идеи в жизнь.',
  Chinese:
    '你好！欢迎使用我们的文字转语音服务。今天我将成为你的声音，用清晰自然的方式朗读你的文字。现在就输入任何你想让我说的话，让我们一起把你的创意变成声音吧！',
  'Chinese (Traditional)':
    '你好！歡迎使用我們的文字轉語音服務。今天我將成為你的聲音，用清晰自然的方式朗讀你的文字。現在就輸入任何你想讓我說的話，讓我們一起把你的創意化為聲音吧！',
  Japanese:
    'こんにちは！音声読み上げサービスへようこそ。今日は私があなたの声となって、入力された文章をはっきりと自然に読み上げます。話してほしいことを自由に入力して、あなたのアイデアに命を吹き込みましょう。',
  Korean:
    '안녕하세요! 텍스트 음성 변환 서비스에 오신 것을 환영합니다. 오늘은 제가 여러분의 목소리가 되어 입력하신 글을 또렷하고 자연스럽게 읽어 드릴게요. 제가 읽어 드렸으면 하는 말을 자유롭게 입력해 보세요. 함께 여러분의 아이디어에 생명을 불어넣어 봐요.',
};

const p = (label: string, prompt: string): Preset => ({ label, prompt });

const withText = (table: Record<string, Preset[]>): Record<string, Examples> =>
  Object.fromEntries(
    Object.entries(table).map(([label, presets]) => [label, { text: QWEN_SPEECH_TEXT[label], presets }]),
  );

/** Qwen3 design examples per design language label: the speech text and six presets. */
export const DESIGN_EXAMPLES: Record<string, Examples> = withText({
  English: [
    p(
      'Steady Narrator Uncle',
      'A deep, mature male voice with a steady, unhurried pace, like a documentary narrator: rich, warm and authoritative.',
    ),
    p(
      'Anime Girl with Sparkling Energy',
      'A sweet, bright young female voice full of playful energy, like an anime heroine, lively and expressive.',
    ),
    p(
      'Mellow & Magnetic Lady',
      'A husky, low female voice, calm and intimate, like a late-night radio host speaking softly.',
    ),
    p(
      'Sunny Boy-Next-Door',
      'A clear, bright and friendly young male voice, relaxed and cheerful, like a podcast host chatting with friends.',
    ),
    p(
      'Innocent Little Child',
      'A thin, sweet and lively voice of an eight-year-old child, curious and full of wonder.',
    ),
    p(
      'Aged Yet Gentle Elder',
      'Gender: male. Character: an old man. Timbre: slightly hoarse. Style: gentle storytelling. Brightness: low. Speed: slow. Volume: soft. Breath: audible. Emotion: kind. Tone: warm. Personality: patient. Fluency: smooth.',
    ),
  ],
  French: [
    p(
      'Narrateur posé',
      "Une voix masculine grave et mûre, au débit posé et sans hâte, comme celle d'un narrateur de documentaire : riche, chaleureuse et pleine d'autorité.",
    ),
    p(
      "Héroïne d'anime pétillante",
      "Une jeune voix féminine douce et lumineuse, débordante d'énergie espiègle, comme une héroïne d'anime : vive et expressive.",
    ),
    p(
      'Voix féminine suave et envoûtante',
      'Une voix féminine grave et un peu voilée, calme et intime, comme une animatrice de radio en fin de soirée qui parle tout bas.',
    ),
    p(
      'Jeune homme solaire et sympa',
      'Une jeune voix masculine claire, lumineuse et amicale, détendue et enjouée, comme un animateur de podcast qui discute avec des amis.',
    ),
    p(
      'Petit enfant innocent',
      "La voix fluette, douce et pleine de vie d'un enfant de huit ans, curieux et émerveillé par tout.",
    ),
    p(
      'Vieil homme plein de douceur',
      'Genre : homme. Personnage : un vieil homme. Timbre : légèrement éraillé. Style : conteur tout en douceur. Brillance : faible. Débit : lent. Volume : doux. Souffle : perceptible. Émotion : bienveillance. Ton : chaleureux. Personnalité : patiente. Fluidité : régulière.',
    ),
  ],
  German: [
    p(
      'Ruhiger Erzähler',
      'Eine tiefe, reife Männerstimme mit ruhigem, gemächlichem Tempo wie ein Erzähler in einer Dokumentation: voll, warm und souverän.',
    ),
    p(
      'Quirliges Anime-Mädchen',
      'Eine süße, helle junge Frauenstimme voller verspielter Energie wie eine Anime-Heldin, lebhaft und ausdrucksstark.',
    ),
    p(
      'Samtig-rauchige Frauenstimme',
      'Eine rauchige, tiefe Frauenstimme, ruhig und vertraut, wie eine Radiomoderatorin, die spät in der Nacht leise spricht.',
    ),
    p(
      'Sonniger Junge von nebenan',
      'Eine klare, helle und freundliche junge Männerstimme, locker und fröhlich, wie ein Podcast-Moderator im Gespräch mit Freunden.',
    ),
    p(
      'Unschuldiges kleines Kind',
      'Die dünne, süße und lebhafte Stimme eines achtjährigen Kindes, neugierig und voller Staunen.',
    ),
    p(
      'Gütiger alter Herr',
      'Geschlecht: männlich. Figur: ein alter Mann. Klangfarbe: leicht heiser. Stil: sanftes Erzählen. Helligkeit: gering. Tempo: langsam. Lautstärke: leise. Atem: hörbar. Emotion: gütig. Tonfall: warm. Persönlichkeit: geduldig. Sprachfluss: flüssig.',
    ),
  ],
  Portuguese: [
    p(
      'Narrador sereno e maduro',
      'Uma voz masculina grave e madura, com um ritmo firme e sem pressa, como a de um narrador de documentários: encorpada, calorosa e com autoridade.',
    ),
    p(
      'Menina de anime cheia de energia',
      'Uma voz feminina jovem, doce e luminosa, cheia de energia brincalhona, como a de uma heroína de anime: viva e expressiva.',
    ),
    p(
      'Voz feminina suave e envolvente',
      'Uma voz feminina rouca e grave, calma e intimista, como a de uma locutora de rádio de madrugada a falar baixinho.',
    ),
    p(
      'Jovem alegre e simpático',
      'Uma voz masculina jovem, clara, luminosa e simpática, descontraída e alegre, como a de um apresentador de podcast a conversar com amigos.',
    ),
    p(
      'Criança pequena e inocente',
      'A voz fina, doce e animada de uma criança de oito anos, curiosa e cheia de encanto.',
    ),
    p(
      'Idoso bondoso',
      'Género: masculino. Personagem: um senhor idoso. Timbre: ligeiramente rouco. Estilo: narração suave. Brilho: baixo. Velocidade: lenta. Volume: suave. Respiração: audível. Emoção: bondade. Tom: caloroso. Personalidade: paciente. Fluência: natural e contínua.',
    ),
  ],
  Spanish: [
    p(
      'Narrador maduro y sereno',
      'Una voz masculina grave y madura, con un ritmo firme y pausado, como la de un narrador de documentales: profunda, cálida y con autoridad.',
    ),
    p(
      'Chica anime llena de energía',
      'Una voz femenina joven, dulce y brillante, llena de energía juguetona, como la de una heroína de anime: vivaz y expresiva.',
    ),
    p(
      'Voz femenina aterciopelada',
      'Una voz femenina ronca y grave, tranquila e íntima, como la de una locutora de radio de madrugada que habla en voz baja.',
    ),
    p(
      'El chico simpático de al lado',
      'Una voz masculina joven, clara, luminosa y cercana, relajada y alegre, como la de un presentador de pódcast charlando con amigos.',
    ),
    p('Niño pequeño e inocente', 'La voz fina, dulce y vivaz de un niño de ocho años, curioso y lleno de asombro.'),
    p(
      'Anciano entrañable',
      'Género: masculino. Personaje: un anciano. Timbre: ligeramente ronco. Estilo: narración pausada y amable. Brillo: bajo. Velocidad: lenta. Volumen: suave. Respiración: audible. Emoción: bondad. Tono: cálido. Personalidad: paciente. Fluidez: natural y continua.',
    ),
  ],
  Italian: [
    p(
      'Narratore pacato',
      'Una voce maschile profonda e matura, dal ritmo pacato e costante, come quella di un narratore di documentari: piena, calda e autorevole.',
    ),
    p(
      'Ragazza anime frizzante',
      "Una voce femminile giovane, dolce e luminosa, piena di energia giocosa, come quella di un'eroina degli anime: vivace ed espressiva.",
    ),
    p(
      'Voce femminile calda e magnetica',
      'Una voce femminile roca e bassa, calma e intima, come quella di una conduttrice radiofonica notturna che parla sottovoce.',
    ),
    p(
      'Il solare ragazzo della porta accanto',
      'Una voce maschile giovane, chiara, luminosa e cordiale, rilassata e allegra, come quella di un conduttore di podcast che chiacchiera con gli amici.',
    ),
    p(
      'Bambino piccolo e innocente',
      'La voce sottile, dolce e vivace di un bambino di otto anni, curioso e pieno di meraviglia.',
    ),
    p(
      'Anziano dolce e gentile',
      'Genere: maschile. Personaggio: un uomo anziano. Timbro: leggermente roco. Stile: narrazione dolce. Luminosità: bassa. Velocità: lenta. Volume: contenuto. Respiro: udibile. Emozione: benevolenza. Tono: caldo. Personalità: paziente. Fluidità: scorrevole.',
    ),
  ],
  Russian: [
    p(
      'Солидный рассказчик',
      'Глубокий, зрелый мужской голос с размеренной, неторопливой подачей, как у диктора документального фильма: насыщенный, тёплый и авторитетный.',
    ),
    p(
      'Задорная аниме-девочка',
      'Милый, звонкий молодой женский голос, полный игривой энергии, как у героини аниме: живой и выразительный.',
    ),
    p(
      'Бархатный женский голос',
      'Низкий женский голос с хрипотцой, спокойный и доверительный, как у ведущей ночного радиоэфира, которая говорит вполголоса.',
    ),
    p(
      'Солнечный парень по соседству',
      'Чистый, звонкий и дружелюбный молодой мужской голос, непринуждённый и жизнерадостный, как у ведущего подкаста в беседе с друзьями.',
    ),
    p('Невинный малыш', 'Тонкий, нежный и живой голос восьмилетнего ребёнка, любопытного и полного восторга.'),
    p(
      'Добрый старик',
      'Пол: мужской. Образ: пожилой мужчина. Тембр: слегка хрипловатый. Стиль: неспешный добрый рассказ. Яркость: низкая. Темп: медленный. Громкость: тихая. Дыхание: слышное. Эмоция: доброта. Тон: тёплый. Характер: терпеливый. Плавность: ровная речь.',
    ),
  ],
  Chinese: [
    p('沉稳叙述大叔', '低沉、成熟的男声，语速平稳、不急不缓，像纪录片旁白一样：浑厚、温暖而有权威感。'),
    p('元气动漫少女', '甜美明亮的年轻女声，充满俏皮的活力，像动漫女主角一样，活泼又富有表现力。'),
    p('慵懒磁性御姐', '沙哑低沉的女声，平静而亲密，像深夜电台主播一样轻声细语。'),
    p('阳光邻家男孩', '清澈明亮、亲切友好的年轻男声，轻松愉快，像和朋友聊天的播客主持人。'),
    p('天真小萌娃', '纤细、甜美又活泼的八岁孩童声音，对一切充满好奇与惊喜。'),
    p(
      '慈祥老爷爷',
      '性别：男。角色：老年男性。音色：略带沙哑。风格：温和地娓娓道来。明亮度：低。语速：慢。音量：轻柔。气息：明显。情绪：慈祥。语调：温暖。性格：耐心。流畅度：自然流畅。',
    ),
  ],
  'Chinese (Traditional)': [
    p('沉穩敘事大叔', '低沉、成熟的男聲，語速平穩、不疾不徐，像紀錄片旁白一樣：渾厚、溫暖而有權威感。'),
    p('元氣動畫少女', '甜美明亮的年輕女聲，充滿俏皮的活力，像動畫女主角一樣，活潑又富有表現力。'),
    p('慵懶磁性御姐', '沙啞低沉的女聲，平靜而親密，像深夜電台主持人一樣輕聲細語。'),
    p('陽光鄰家男孩', '清澈明亮、親切友善的年輕男聲，輕鬆愉快，像和朋友聊天的 Podcast 主持人。'),
    p('天真小萌娃', '纖細、甜美又活潑的八歲孩童聲音，對一切充滿好奇與驚喜。'),
    p(
      '慈祥老爺爺',
      '性別：男。角色：年長男性。音色：略帶沙啞。風格：溫和地娓娓道來。明亮度：低。語速：慢。音量：輕柔。氣息：明顯。情緒：慈祥。語調：溫暖。性格：耐心。流暢度：自然流暢。',
    ),
  ],
  Japanese: [
    p(
      '落ち着いたナレーターおじさん',
      '低く成熟した男性の声。ドキュメンタリーのナレーターのように、落ち着いたゆったりとしたペースで話す。深みと温かみがあり、威厳を感じさせる。',
    ),
    p(
      '元気いっぱいのアニメ少女',
      '甘く明るい若い女性の声。アニメのヒロインのように遊び心のあるエネルギーにあふれ、生き生きとして表情豊か。',
    ),
    p(
      'しっとり魅惑のお姉さん',
      'ハスキーで低めの女性の声。深夜ラジオのパーソナリティが静かに語りかけるような、落ち着いた親密な雰囲気。',
    ),
    p(
      '爽やかな近所のお兄さん',
      '澄んだ明るい、親しみやすい若い男性の声。友達とおしゃべりするポッドキャストのホストのように、リラックスして陽気。',
    ),
    p('無邪気な子ども', '8歳の子どもの、細くて甘く元気な声。好奇心いっぱいで、何にでも目を輝かせている。'),
    p(
      '優しいおじいさん',
      '性別：男性。キャラクター：年配の男性。声質：少しかすれている。スタイル：穏やかな語り聞かせ。明るさ：低め。話す速さ：ゆっくり。音量：小さめ。息づかい：聞こえる。感情：慈愛に満ちている。トーン：温かい。性格：辛抱強い。流暢さ：なめらか。',
    ),
  ],
  Korean: [
    p(
      '차분한 내레이터 아저씨',
      '깊고 성숙한 남성 목소리. 다큐멘터리 내레이터처럼 차분하고 여유로운 속도로 말하며, 풍부하고 따뜻하고 신뢰감이 느껴진다.',
    ),
    p(
      '에너지 넘치는 애니 소녀',
      '달콤하고 밝은 젊은 여성 목소리. 애니메이션 여주인공처럼 장난기 어린 에너지가 넘치고, 생기 있고 표현력이 풍부하다.',
    ),
    p(
      '나른하고 매력적인 여성',
      '허스키하고 낮은 여성 목소리. 심야 라디오 진행자가 나지막이 이야기하듯 차분하고 친밀하다.',
    ),
    p(
      '햇살 같은 옆집 청년',
      '맑고 밝고 친근한 젊은 남성 목소리. 친구들과 수다 떠는 팟캐스트 진행자처럼 편안하고 경쾌하다.',
    ),
    p('순수한 꼬마 아이', '가늘고 달콤하며 생기 넘치는 여덟 살 아이의 목소리. 호기심과 설렘이 가득하다.'),
    p(
      '인자한 할아버지',
      '성별: 남성. 캐릭터: 노인. 음색: 약간 쉰 목소리. 스타일: 부드럽게 이야기를 들려주는 말투. 밝기: 낮음. 속도: 느림. 음량: 작음. 숨소리: 들림. 감정: 인자함. 어조: 따뜻함. 성격: 참을성 있음. 유창성: 매끄러움.',
    ),
  ],
});

/** Fine-tuning examples per design language label: the design speech text and six presets. */
export const FINE_TUNING_EXAMPLES: Record<string, Examples> = withText({
  English: [
    p('Warmer & More Approachable', 'Make the voice warmer and friendlier, with a softer tone and a relaxed pace.'),
    p(
      'Steadier & More Authoritative',
      'Make the voice steadier and more authoritative: a slightly lower pitch and a measured pace.',
    ),
    p(
      'Brighter & More Lively',
      'Make the voice brighter and livelier, with a slightly higher pitch and a quicker, energetic pace.',
    ),
    p('More Magnetic & Mellow', 'Make the voice deeper and more magnetic, mellow and smooth, with an unhurried pace.'),
    p(
      'Sharper & More Professional',
      'Make the voice crisper and more professional, with clear articulation and an even pace.',
    ),
    p(
      'Wistful & Tender',
      'Make the voice tender and a little wistful, softer and slower, with a gentle fall at the ends of sentences.',
    ),
  ],
  French: [
    p(
      'Plus chaleureuse et accessible',
      'Rendez la voix plus chaleureuse et plus amicale, avec un ton plus doux et un débit détendu.',
    ),
    p(
      'Plus posée et assurée',
      'Rendez la voix plus posée et plus assurée : un ton légèrement plus grave et un débit mesuré.',
    ),
    p(
      'Plus lumineuse et enjouée',
      'Rendez la voix plus lumineuse et plus enjouée, avec un ton légèrement plus aigu et un débit plus rapide et dynamique.',
    ),
    p(
      'Plus suave et envoûtante',
      'Rendez la voix plus grave et plus envoûtante, suave et veloutée, avec un débit sans hâte.',
    ),
    p(
      'Plus nette et professionnelle',
      'Rendez la voix plus nette et plus professionnelle, avec une articulation claire et un débit régulier.',
    ),
    p(
      'Mélancolique et tendre',
      'Rendez la voix tendre et un peu mélancolique, plus douce et plus lente, avec une légère retombée en fin de phrase.',
    ),
  ],
  German: [
    p('Wärmer & nahbarer', 'Die Stimme soll wärmer und freundlicher klingen, mit weicherem Ton und entspanntem Tempo.'),
    p('Ruhiger & souveräner', 'Die Stimme soll ruhiger und souveräner klingen: etwas tiefer und in gemessenem Tempo.'),
    p(
      'Heller & lebhafter',
      'Die Stimme soll heller und lebhafter klingen, etwas höher und mit schnellerem, schwungvollem Tempo.',
    ),
    p('Sonorer & samtiger', 'Die Stimme soll tiefer und sonorer klingen, weich und samtig, in gemächlichem Tempo.'),
    p(
      'Prägnanter & professioneller',
      'Die Stimme soll prägnanter und professioneller klingen, mit deutlicher Aussprache und gleichmäßigem Tempo.',
    ),
    p(
      'Wehmütig & zärtlich',
      'Die Stimme soll zärtlich und ein wenig wehmütig klingen, weicher und langsamer, mit sanft abfallenden Satzenden.',
    ),
  ],
  Portuguese: [
    p(
      'Mais calorosa e acolhedora',
      'Torne a voz mais calorosa e simpática, com um tom mais suave e um ritmo descontraído.',
    ),
    p(
      'Mais firme e com autoridade',
      'Torne a voz mais firme e com mais autoridade: um tom um pouco mais grave e um ritmo pausado.',
    ),
    p(
      'Mais brilhante e animada',
      'Torne a voz mais brilhante e animada, com um tom um pouco mais agudo e um ritmo mais rápido e enérgico.',
    ),
    p(
      'Mais envolvente e aveludada',
      'Torne a voz mais grave e envolvente, suave e aveludada, com um ritmo sem pressa.',
    ),
    p(
      'Mais nítida e profissional',
      'Torne a voz mais nítida e profissional, com uma articulação clara e um ritmo constante.',
    ),
    p(
      'Melancólica e terna',
      'Torne a voz terna e um pouco melancólica, mais suave e mais lenta, com uma ligeira descida no final das frases.',
    ),
  ],
  Spanish: [
    p('Más cálida y cercana', 'Haz que la voz sea más cálida y amable, con un tono más suave y un ritmo relajado.'),
    p(
      'Más firme y con autoridad',
      'Haz que la voz sea más firme y tenga más autoridad: un tono algo más grave y un ritmo pausado.',
    ),
    p(
      'Más brillante y animada',
      'Haz que la voz sea más brillante y animada, con un tono algo más agudo y un ritmo más rápido y enérgico.',
    ),
    p(
      'Más magnética y aterciopelada',
      'Haz que la voz sea más grave y magnética, suave y aterciopelada, con un ritmo sin prisas.',
    ),
    p(
      'Más nítida y profesional',
      'Haz que la voz sea más nítida y profesional, con una articulación clara y un ritmo uniforme.',
    ),
    p(
      'Nostálgica y tierna',
      'Haz que la voz sea tierna y algo nostálgica, más suave y más lenta, con una ligera caída al final de las frases.',
    ),
  ],
  Italian: [
    p('Più calda e accogliente', 'Rendi la voce più calda e cordiale, con un tono più morbido e un ritmo rilassato.'),
    p(
      'Più pacata e autorevole',
      'Rendi la voce più pacata e autorevole: un tono leggermente più basso e un ritmo misurato.',
    ),
    p(
      'Più luminosa e vivace',
      'Rendi la voce più luminosa e vivace, con un tono leggermente più alto e un ritmo più rapido ed energico.',
    ),
    p(
      'Più magnetica e vellutata',
      'Rendi la voce più profonda e magnetica, morbida e vellutata, con un ritmo senza fretta.',
    ),
    p(
      'Più incisiva e professionale',
      "Rendi la voce più incisiva e professionale, con un'articolazione chiara e un ritmo regolare.",
    ),
    p(
      'Malinconica e tenera',
      "Rendi la voce tenera e un po' malinconica, più morbida e più lenta, con una leggera discesa a fine frase.",
    ),
  ],
  Russian: [
    p('Теплее и душевнее', 'Сделайте голос теплее и дружелюбнее, с более мягким тоном и спокойным темпом.'),
    p('Увереннее и солиднее', 'Сделайте голос увереннее и авторитетнее: чуть ниже по тону и с размеренным темпом.'),
    p('Ярче и живее', 'Сделайте голос ярче и живее, чуть выше по тону, с более быстрым и энергичным темпом.'),
    p('Глубже и бархатнее', 'Сделайте голос глубже и притягательнее, мягким и бархатным, с неторопливым темпом.'),
    p('Чётче и профессиональнее', 'Сделайте голос чётче и профессиональнее, с ясной артикуляцией и ровным темпом.'),
    p(
      'Нежный и задумчивый',
      'Сделайте голос нежным и немного грустным, мягче и медленнее, с плавным понижением тона в конце фраз.',
    ),
  ],
  Chinese: [
    p('更温暖亲切', '让声音更温暖、更友好，语气更柔和，节奏放松。'),
    p('更沉稳权威', '让声音更沉稳、更有权威感：音调稍低，节奏从容有度。'),
    p('更明亮活泼', '让声音更明亮、更活泼，音调稍高，节奏更快、更有活力。'),
    p('更醇厚有磁性', '让声音更低沉、更有磁性，醇厚顺滑，节奏不急不缓。'),
    p('更干练专业', '让声音更干脆、更专业，吐字清晰，节奏平稳。'),
    p('忧伤而温柔', '让声音温柔中带一点忧伤，更轻柔、更缓慢，句尾语调轻轻下落。'),
  ],
  'Chinese (Traditional)': [
    p('更溫暖親切', '讓聲音更溫暖、更友善，語氣更柔和，節奏放鬆。'),
    p('更沉穩權威', '讓聲音更沉穩、更有權威感：音調稍低，節奏從容有度。'),
    p('更明亮活潑', '讓聲音更明亮、更活潑，音調稍高，節奏更快、更有活力。'),
    p('更醇厚有磁性', '讓聲音更低沉、更有磁性，醇厚滑順，節奏不疾不徐。'),
    p('更俐落專業', '讓聲音更俐落、更專業，咬字清晰，節奏平穩。'),
    p('憂傷而溫柔', '讓聲音溫柔中帶點憂傷，更輕柔、更緩慢，句尾語調輕輕下降。'),
  ],
  Japanese: [
    p('より温かく親しみやすく', '声をより温かく親しみやすくしてください。柔らかいトーンで、ゆったりとしたペースに。'),
    p(
      'より落ち着いて威厳のある声に',
      '声をより落ち着いた威厳のある感じにしてください。ピッチを少し下げ、一定のゆったりしたペースで。',
    ),
    p('より明るく元気に', '声をより明るく元気にしてください。ピッチを少し上げ、テンポよくエネルギッシュに。'),
    p('より魅惑的でまろやかに', '声をより低く魅惑的にしてください。まろやかでなめらかに、急がないペースで。'),
    p('よりシャープでプロらしく', '声をよりシャープでプロらしくしてください。滑舌よく、一定のペースで。'),
    p('切なく優しく', '声を優しく、少し切なげにしてください。より柔らかくゆっくりと、文末はそっと下げるように。'),
  ],
  Korean: [
    p(
      '더 따뜻하고 친근하게',
      '목소리를 더 따뜻하고 친근하게 바꿔 주세요. 톤은 더 부드럽게, 속도는 여유롭게 해 주세요.',
    ),
    p(
      '더 안정감 있고 권위 있게',
      '목소리를 더 안정감 있고 권위 있게 바꿔 주세요. 음높이는 조금 낮추고, 속도는 차분하게 해 주세요.',
    ),
    p(
      '더 밝고 생기 있게',
      '목소리를 더 밝고 생기 있게 바꿔 주세요. 음높이는 조금 높이고, 속도는 더 빠르고 활기차게 해 주세요.',
    ),
    p(
      '더 매력적이고 부드럽게',
      '목소리를 더 낮고 매력적으로 바꿔 주세요. 부드럽고 매끄럽게, 여유로운 속도로 해 주세요.',
    ),
    p(
      '더 또렷하고 전문적으로',
      '목소리를 더 또렷하고 전문적으로 바꿔 주세요. 발음은 분명하게, 속도는 일정하게 해 주세요.',
    ),
    p(
      '애잔하고 다정하게',
      '목소리를 다정하고 조금 애잔하게 바꿔 주세요. 더 부드럽고 느리게, 문장 끝은 살며시 내려 주세요.',
    ),
  ],
});

/** What an Ostrel designed candidate reads, per Ostrel language label (plus Thai). */
export const OSTREL_SPEECH_TEXT: Record<string, string> = {
  English: 'Take a moment to listen to the sounds of nature. Tall trees sway gently in the wind.',
  French: 'Prenez un moment pour écouter les sons de la nature. Les grands arbres se balancent doucement dans le vent.',
  German: 'Nimm dir einen Moment Zeit, den Klängen der Natur zu lauschen. Hohe Bäume wiegen sich sanft im Wind.',
  Portuguese: 'Reserve um momento para ouvir os sons da natureza. As árvores altas balançam suavemente ao vento.',
  Spanish:
    'Tómate un momento para escuchar los sonidos de la naturaleza. Los árboles altos se mecen suavemente con el viento.',
  Italian: 'Prenditi un momento per ascoltare i suoni della natura. Gli alberi alti ondeggiano dolcemente al vento.',
  Dutch: 'Neem even de tijd om naar de geluiden van de natuur te luisteren. Hoge bomen wiegen zachtjes in de wind.',
  Russian: 'Найдите минутку, чтобы прислушаться к звукам природы. Высокие деревья мягко покачиваются на ветру.',
  Chinese: '花一点时间聆听大自然的声音。高大的树木在风中轻轻摇曳。',
  'Chinese (Traditional)': '花一點時間聆聽大自然的聲音。高大的樹木在風中輕輕搖曳。',
  Japanese: '少し時間をとって、自然の音に耳を傾けてみましょう。高い木々が風にやさしく揺れています。',
  Korean: '잠시 시간을 내어 자연의 소리에 귀 기울여 보세요. 키 큰 나무들이 바람에 부드럽게 흔들립니다.',
  Hindi: 'कुछ पल रुककर प्रकृति की आवाज़ों को सुनिए। ऊँचे-ऊँचे पेड़ हवा में धीरे-धीरे झूम रहे हैं।',
  Polish: 'Poświęć chwilę, by wsłuchać się w odgłosy natury. Wysokie drzewa łagodnie kołyszą się na wietrze.',
  Swedish: 'Ta en stund och lyssna på naturens ljud. Höga träd svajar sakta i vinden.',
  Danish: 'Tag dig et øjeblik til at lytte til naturens lyde. Høje træer svajer blidt i vinden.',
  Norwegian: 'Ta deg et øyeblikk til å lytte til naturens lyder. Høye trær svaier lett i vinden.',
  Turkish: 'Doğanın seslerini dinlemek için biraz zaman ayırın. Ulu ağaçlar rüzgârda hafifçe sallanıyor.',
  Indonesian: 'Luangkan waktu sejenak untuk mendengarkan suara alam. Pepohonan tinggi bergoyang lembut tertiup angin.',
  Thai: 'ลองใช้เวลาสักครู่ฟังเสียงของธรรมชาติ ต้นไม้สูงใหญ่โอนเอนไปตามสายลมอย่างแผ่วเบา',
};
